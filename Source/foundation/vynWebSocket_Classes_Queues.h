// Identifier-keyed queues: plain, FIFO with a bound, sortable, named; a cache in front of a
// store; lists of queues grouped by identifier prefix or by queue name.
//
// Every operation takes the queue's lock for its whole duration. A list of queues takes its
// own lock before a queue's, never the reverse.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/vynBase_Classes.h"

namespace vyn {

class TvynQueueItemBase {
public:
    virtual ~TvynQueueItemBase() = default;
    std::string ID;
    std::int64_t Order = 0;
    virtual std::int64_t GetOrder() const { return Order; }
    virtual std::string GetID() const { return ID; }
};

class TvynQueueNameItemBase : public TvynQueueItemBase {
public:
    std::string Queue;  // the name of the queue the item belongs to
};

// A locked list that destroys the items it deletes or clears when OwnObjects is set.
template <class T>
class TvynQueueCommon : public TvynThreadList<T> {
public:
    ~TvynQueueCommon() override { TvynQueueCommon::Clear(); }

    bool OwnObjects = false;

    void Clear() override {
        std::lock_guard lock(this->FLock);
        for (auto it = this->FList.rbegin(); it != this->FList.rend(); ++it) DestroyItem(*it);
        this->FList.clear();
        this->SyncCount();
    }

protected:
    void DestroyItem(T* item) const {
        if (OwnObjects) delete item;
    }
    // Removes (and destroys, when owning) the item at `index`; the caller holds the lock.
    void EraseAt(std::size_t index) {
        T* item = this->FList[index];
        this->FList.erase(this->FList.begin() + static_cast<std::ptrdiff_t>(index));
        this->SyncCount();
        DestroyItem(item);
    }
};

class TvynQueueBase : public TvynQueueCommon<TvynQueueItemBase> {
public:
    virtual void AddItem(TvynQueueItemBase* item);
    // Removes the first item with exactly this identifier; true when one was found.
    bool DeleteItem(const std::string& id);
    // Removes the item at `index`; false for an index at or past Count().
    bool DeleteItem(std::size_t index);
    TvynQueueItemBase* GetItem(const std::string& id) const;
    TvynQueueItemBase* GetItem(std::size_t index) const { return GetItemByIndex(index); }
    TvynQueueItemBase* GetItemByIndex(std::size_t index) const;

protected:
    // The index of the first item with the identifier, or Count(); the caller holds the lock.
    std::size_t IndexOfId(const std::string& id) const;
};

// A queue that drops its oldest item to make room once MaxItems (above 0) is reached.
class TvynFIFOQueue : public TvynQueueBase {
public:
    std::atomic<std::size_t> MaxItems{0};
    void AddItem(TvynQueueItemBase* item) override;
};

class TvynQueue : public TvynQueueBase {
public:
    void SortByOrder(bool ascending);
};

class TvynQueueNameBase : public TvynQueueBase {
public:
    explicit TvynQueueNameBase(std::string name = {}) : QueueName(std::move(name)) {}
    const std::string QueueName;
};

// A store with a FIFO cache of recently looked-up items in front of it. The cache never owns
// items; OwnObjects applies to the store. The two locks are taken one after the other.
class TvynCacheQueue : public TvynComponent_Base {
public:
    explicit TvynCacheQueue(std::string name = {}) : QueueName(std::move(name)) { FCache.OwnObjects = false; }
    const std::string QueueName;

    std::size_t CacheSize() const { return FCache.MaxItems.load(); }
    void SetCacheSize(std::size_t size) { FCache.MaxItems.store(size); }
    bool OwnObjects() const { return FStore.OwnObjects; }
    void SetOwnObjects(bool own) { FStore.OwnObjects = own; }
    std::size_t Count() const { return FStore.Count(); }
    std::size_t CacheCount() const { return FCache.Count(); }

    void AddItem(TvynQueueItemBase* item) { FStore.AddItem(item); }
    TvynQueueItemBase* GetItem(const std::string& id);
    bool DeleteItem(const std::string& id);
    TvynQueueItemBase* GetItemByIndex(std::size_t index) const { return FStore.GetItemByIndex(index); }
    void Clear();

private:
    TvynFIFOQueue FCache;
    TvynQueue FStore;
};

// Cache queues grouped by the first GroupLevel characters of the item identifiers; a group
// queue is created, owning its items, the first time its key is used (look-ups included).
class TvynCacheQueueListBase : public TvynQueueCommon<TvynCacheQueue> {
public:
    TvynCacheQueueListBase() { OwnObjects = true; }

    std::atomic<std::size_t> CacheSize{0};
    std::atomic<int> GroupLevel{1};

    void AddItem(TvynQueueItemBase* item);
    TvynQueueItemBase* GetItem(const std::string& id);
    bool DeleteItem(const std::string& id);
    std::size_t Count() const;
    // The group queue for an identifier, created when missing.
    TvynCacheQueue& GroupQueue(const std::string& id);
};

// The component form of TvynCacheQueueListBase.
class TvynCacheQueueList : public TvynComponent_Base {
public:
    std::size_t CacheSize() const { return FList.CacheSize.load(); }
    void SetCacheSize(std::size_t size) { FList.CacheSize.store(size); }
    int GroupLevel() const { return FList.GroupLevel.load(); }
    void SetGroupLevel(int level) { FList.GroupLevel.store(level); }
    std::size_t Count() const { return FList.Count(); }
    void AddItem(TvynQueueItemBase* item) { FList.AddItem(item); }
    bool DeleteItem(const std::string& id) { return FList.DeleteItem(id); }
    TvynQueueItemBase* GetItem(const std::string& id) { return FList.GetItem(id); }

private:
    TvynCacheQueueListBase FList;
};

// Queues looked up by name, created (owning their items) when missing.
class TvynQueueNameListBase : public TvynQueueCommon<TvynQueueNameBase> {
public:
    TvynQueueNameListBase() { OwnObjects = true; }

    // Adds the item to the queue its Queue names unless that queue holds an item with the
    // same identifier; true when added (otherwise the item stays the caller's).
    bool AddItem(TvynQueueNameItemBase* item);
    // Deletes the item from every queue, last queue first.
    void DeleteItem(const std::string& id);
    // Deletes the item from the last queue of that name; true when such a queue exists.
    bool DeleteItem(const std::string& queueName, const std::string& id);
    TvynQueueNameBase& GetQueueByName(const std::string& name);
    // The queue names, last queue first, as comma-delimited text.
    std::string GetQueuesDelimitedText() const;
    std::size_t Count() const;
};

}  // namespace vyn
