#include "HostLookup.h"

#include <netdb.h>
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
#include "ThreadOwner.h"

namespace {

// The resolver for new lookups. Its generation tells lookups begun under different resolvers
// apart, so they are never shared.
struct TResolverSetting {
    std::mutex Lock;
    THostResolver Resolver = LookUpAddresses;
    quint64 Generation = 0;
};

TResolverSetting& ResolverSetting() {
    static TResolverSetting setting;
    return setting;
}

struct TLookupKey {
    QString Name;
    quint64 Generation;
    bool operator<(const TLookupKey& other) const {
        return Generation != other.Generation ? Generation < other.Generation : Name < other.Name;
    }
};

struct TLookupResult {
    TLookupKey Key;
    quint16 Error;
    std::vector<TEndpoint> Addresses;
};

struct TWaiter {
    QPointer<QObject> Receiver;
    THostFound Found;
};

// Where lookup threads leave their results for one thread's lookups. Shared with those threads,
// so a result that comes after the lookups have gone finds no receiver and is dropped. Results
// cross over under its lock alone: the queued call that announces them carries nothing.
class THostMailbox {
  public:
    explicit THostMailbox(QObject* receiver) : FReceiver(receiver) {}

    void Post(TLookupResult result) {
        const std::lock_guard lock(FLock);
        if (FReceiver == nullptr) {
            return;
        }
        FResults.push_back(std::move(result));
        if (FResults.size() == 1) {
            QMetaObject::invokeMethod(FReceiver, "DeliverResults", Qt::QueuedConnection);
        }
    }

    std::vector<TLookupResult> Take() {
        const std::lock_guard lock(FLock);
        return std::exchange(FResults, {});
    }

    void Close() {
        const std::lock_guard lock(FLock);
        FReceiver = nullptr;
    }

  private:
    std::mutex FLock;
    QObject* FReceiver;
    std::vector<TLookupResult> FResults;
};

// Runs each resolution on a detached thread of its own and hands the result to everyone of its
// thread waiting for that name, on that thread. One per thread that looks names up.
class THostLookups : public QObject {
    Q_OBJECT
  public:
    static THostLookups* Instance() {
        thread_local QPointer<THostLookups> current;
        if (!current) {
            current = new THostLookups(ThreadOwner());
        }
        return current;
    }

    void Start(const QString& name, QObject* receiver, THostFound found) {
        THostResolver resolver;
        quint64 generation = 0;
        {
            TResolverSetting& setting = ResolverSetting();
            const std::lock_guard lock(setting.Lock);
            resolver = setting.Resolver;
            generation = setting.Generation;
        }
        const TLookupKey key{name, generation};
        const bool running = FWaiting.count(key) > 0;
        std::vector<TWaiter>& waiters = FWaiting[key];
        // Receivers that are gone, or that asked again, wait no more: a name that hangs does
        // not gather a waiter per attempt.
        std::erase_if(waiters, [receiver](const TWaiter& waiter) {
            return !waiter.Receiver || waiter.Receiver == receiver;
        });
        waiters.push_back({receiver, std::move(found)});
        if (!running) {
            Spawn(key, std::move(resolver));
        }
    }

    Q_INVOKABLE void DeliverResults() {
        for (const TLookupResult& result : FMailbox->Take()) {
            Deliver(result.Key, result.Error, result.Addresses);
        }
    }

  private:
    explicit THostLookups(QObject* owner)
        : QObject(owner), FMailbox(std::make_shared<THostMailbox>(this)) {}

    ~THostLookups() override { FMailbox->Close(); }

    void Spawn(const TLookupKey& key, THostResolver resolver) {
        try {
            std::thread([mailbox = FMailbox, key, resolver = std::move(resolver),
                         name = key.Name.toUtf8()] {
                std::vector<TEndpoint> addresses;
                int code = resolver(name, addresses);
                if (code == 0 && addresses.empty()) {
                    code = EAI_NODATA;
                }
                const quint16 error = code == 0 ? 0 : HostLookupErrorNumber(code);
                mailbox->Post({key, error, std::move(addresses)});
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the lookup fails as a temporary one would.
            FMailbox->Post({key, HostLookupErrorNumber(EAI_AGAIN), {}});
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

    std::shared_ptr<THostMailbox> FMailbox;
    std::map<TLookupKey, std::vector<TWaiter>> FWaiting;
};

}  // namespace

void SetHostResolver(THostResolver resolver) {
    TResolverSetting& setting = ResolverSetting();
    const std::lock_guard lock(setting.Lock);
    setting.Resolver = resolver ? std::move(resolver) : THostResolver(LookUpAddresses);
    ++setting.Generation;
}

void LookUpHost(const QString& name, QObject* receiver, THostFound found) {
    THostLookups::Instance()->Start(name, receiver, std::move(found));
}

#include "HostLookup.moc"
