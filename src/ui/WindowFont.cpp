/*
 * Picks a dialog font by taking the first installed face from a list and narrowing it until sample
 * sentences fit their recorded widths. Face and stretch are worked out once, at 11 pixels, and
 * kept by ChosenFace; WindowFont combines them with the requested size and weight.
 */
#include "WindowFont.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cmath>

namespace {

// Sentences with the width MS Sans Serif at 11 pixels gives them.
struct TSample {
    const char* text;
    int width;
};

constexpr TSample Samples[] = {
    {"Do you want to restart the Servers in the new configuration?", 283},
    {"You want to make the server monitor Page visible also?", 261},
    {"There is already one server running!", 169},
};

constexpr int NarrowestStretch = 75;

QString InstalledFace() {
    const QStringList candidates{QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"),
                                 QStringLiteral("Arimo"),         QStringLiteral("Arial"),
                                 QStringLiteral("Nimbus Sans"),   QStringLiteral("Helvetica")};
    const QStringList installed = QFontDatabase::families();
    // The order of candidates is the order of preference; with none installed the empty result
    // leaves the family to Qt and the style hint.
    for (const QString& face : candidates) {
        if (installed.contains(face, Qt::CaseInsensitive)) {
            return face;
        }
    }
    return {};
}

QFont BaseFont(const QString& face, int pixelSize) {
    QFont font;
    if (!face.isEmpty()) {
        font.setFamilies({face});
    }
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelSize);
    return font;
}

// The stretch at which the face sets every sample no wider than MS Sans Serif.
int StretchToFit(const QFont& font) {
    const QFontMetrics metrics(font);
    int stretch = QFont::Unstretched;
    for (const TSample& sample : Samples) {
        const int width = metrics.horizontalAdvance(QString::fromLatin1(sample.text));
        if (width > sample.width) {
            // A sample of 283 measured at 300 gives 94.33, rounded down to 94 so that it does not
            // end up too wide. The minimum keeps the value for the worst sample.
            stretch = std::min(stretch, static_cast<int>(std::floor(100.0 * sample.width / width)));
        }
    }
    // The lower limit wins over the fit: a face that needs less than 75 may still run wider than
    // the samples.
    return std::max(stretch, NarrowestStretch);
}

struct TFace {
    QString family;
    int stretch;
};

const TFace& ChosenFace() {
    // Measured on the first call, which needs a running QGuiApplication for the font database.
    static const TFace face = [] {
        const QString family = InstalledFace();
        return TFace{family, StretchToFit(BaseFont(family, 11))};
    }();
    return face;
}

}  // namespace

QFont WindowFont(int pixelSize, bool bold) {
    const TFace& face = ChosenFace();
    QFont font = BaseFont(face.family, pixelSize);
    font.setStretch(face.stretch);
    font.setBold(bold);
    return font;
}
