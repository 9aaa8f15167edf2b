#!/bin/sh
# Adds TarnixDNS to the applications menu: writes the menu entry that lies beside this script,
# with the program and its icon named by their full paths, into the user's applications folder
# ($XDG_DATA_HOME/applications, by default ~/.local/share/applications). Run it again after
# moving the folder.
set -eu

folder=$(cd -- "$(dirname -- "$0")" && pwd -P)
program="$folder/TarnixDNS"
if [ ! -x "$program" ] || [ ! -f "$folder/TarnixDNS.desktop" ]; then
    echo "install-menu-entry.sh: TarnixDNS and TarnixDNS.desktop must lie beside this script" >&2
    exit 1
fi
case "$folder" in
    *[[:cntrl:]]*)
        echo "install-menu-entry.sh: the folder's path holds a control character; rename it" >&2
        exit 1
        ;;
esac

# Exec: one argument in double quotes with " ` $ \ escaped, a literal % doubled, and then the
# backslashes escaped once more as in any string value. Icon: a string value.
exec_value=$(printf '%s\n' "$program" | sed -e 's/["`$\\]/\\&/g' -e 's/%/%%/g' -e 's/\\/\\\\/g')
exec_value="\"$exec_value\""
icon_value=$(printf '%s\n' "$folder/TarnixDNS.png" | sed -e 's/\\/\\\\/g')

applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p -- "$applications"
entry="$applications/TarnixDNS.desktop"
partial="$entry.partial"
EXEC_LINE="Exec=$exec_value" ICON_LINE="Icon=$icon_value" awk '
    /^Exec=/ { print ENVIRON["EXEC_LINE"]; next }
    /^Icon=/ { print ENVIRON["ICON_LINE"]; next }
    { print }
' "$folder/TarnixDNS.desktop" > "$partial"
mv -f -- "$partial" "$entry"
echo "Wrote $entry"
