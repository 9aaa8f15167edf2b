#include "HostLookup.h"

#include <netdb.h>
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "SocketEndpoint.h"
#include "SocketErrors.h"

namespace {

// The resolver for new lookups. Its generation tells lookups begun under different resolvers
// apart, so they are never shared.
struct TResolverSetting {
    THostResolver Resolver = LookUpAddresses;
    quint64 Generation = 0;
};

TResolverSetting& ResolverSetting() {
    static TResolverSetting setting;
    return setting;
}

// Where lookup threads post their results. Shared with every thread, so a thread that finishes
// after the application has gone finds no receiver and drops its result.
struct TMailbox {
    std::mutex Lock;
    QObject* Receiver = nullptr;
};

struct TLookupKey {
    QString Name;
    quint64 Generation;
    bool operator<(const TLookupKey& other) const {
        return Generation != other.Generation ? Generation < other.Generation : Name < other.Name;
    }
};

struct TWaiter {
    QPointer<QObject> Receiver;
    THostFound Found;
};

// Runs each resolution on a detached thread of its own and hands the result to everyone
// waiting for that name, on the GUI thread. One per application.
class THostLookups : public QObject {
  public:
    static THostLookups* Instance() {
        static QPointer<THostLookups> current;
        if (!current) {
            current = new THostLookups(QCoreApplication::instance());
        }
        return current;
    }

    void Start(const QString& name, QObject* receiver, THostFound found) {
        const TResolverSetting& setting = ResolverSetting();
        const TLookupKey key{name, setting.Generation};
        const bool running = FWaiting.count(key) > 0;
        std::vector<TWaiter>& waiters = FWaiting[key];
        // Receivers that are gone, or that asked again, wait no more: a name that hangs does
        // not gather a waiter per attempt.
        std::erase_if(waiters, [receiver](const TWaiter& waiter) {
            return !waiter.Receiver || waiter.Receiver == receiver;
        });
        waiters.push_back({receiver, std::move(found)});
        if (!running) {
            Spawn(key, setting.Resolver);
        }
    }

  private:
    explicit THostLookups(QObject* owner) : QObject(owner), FMailbox(std::make_shared<TMailbox>()) {
        FMailbox->Receiver = this;
    }

    ~THostLookups() override {
        const std::lock_guard lock(FMailbox->Lock);
        FMailbox->Receiver = nullptr;
    }

    void Spawn(const TLookupKey& key, const THostResolver& resolver) {
        try {
            std::thread([mailbox = FMailbox, key, resolver, name = key.Name.toUtf8()] {
                std::vector<TEndpoint> addresses;
                int code = resolver(name, addresses);
                if (code == 0 && addresses.empty()) {
                    code = EAI_NODATA;
                }
                const quint16 error = code == 0 ? 0 : HostLookupErrorNumber(code);
                const std::lock_guard lock(mailbox->Lock);
                if (auto* lookups = static_cast<THostLookups*>(mailbox->Receiver)) {
                    QMetaObject::invokeMethod(
                        lookups,
                        [lookups, key, error, addresses = std::move(addresses)] {
                            lookups->Deliver(key, error, addresses);
                        },
                        Qt::QueuedConnection);
                }
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the lookup fails as a temporary one would.
            QMetaObject::invokeMethod(
                this, [this, key] { Deliver(key, HostLookupErrorNumber(EAI_AGAIN), {}); },
                Qt::QueuedConnection);
        }
    }

    // A waiter may start a lookup of the same name again: that one resolves anew.
    void Deliver(const TLookupKey& key, quint16 error, const std::vector<TEndpoint>& addresses) {
        const auto entry = FWaiting.find(key);
        if (entry == FWaiting.end()) {
            return;
        }
        const std::vector<TWaiter> waiters = std::move(entry->second);
        FWaiting.erase(entry);
        for (const TWaiter& waiter : waiters) {
            if (waiter.Receiver) {
                waiter.Found(error, addresses);
            }
        }
    }

    std::shared_ptr<TMailbox> FMailbox;
    std::map<TLookupKey, std::vector<TWaiter>> FWaiting;
};

}  // namespace

void SetHostResolver(THostResolver resolver) {
    TResolverSetting& setting = ResolverSetting();
    setting.Resolver = resolver ? std::move(resolver) : THostResolver(LookUpAddresses);
    ++setting.Generation;
}

void LookUpHost(const QString& name, QObject* receiver, THostFound found) {
    THostLookups::Instance()->Start(name, receiver, std::move(found));
}
