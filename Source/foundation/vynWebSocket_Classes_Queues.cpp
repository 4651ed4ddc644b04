/*
 * Keeps queue items as raw pointers in lock-guarded vectors and finds them by ID with linear
 * scans. TvynQueueBase holds the list; TvynFIFOQueue bounds it by dropping the oldest item,
 * TvynQueue sorts it, and TvynCacheQueue pairs a full store with a FIFO cache of items recently
 * looked up. The two list bases hold many named queues, create a queue the first time its name is
 * asked for and route each call to it, and their counts are sums over those queues. Several
 * methods take a queue's lock and then call that queue's own locking methods, so the same thread
 * takes the lock again.
 */
#include "foundation/vynWebSocket_Classes_Queues.h"

#include <algorithm>
#include <mutex>

#include "foundation/vynBase_Helpers.h"

namespace vyn {

// ---- TvynQueueBase ------------------------------------------------------------------------------

std::size_t TvynQueueBase::IndexOfId(const std::string& id) const {
    // Takes no lock, so callers hold FLock; a miss returns the list size, which callers compare
    // against.
    for (std::size_t i = 0; i < FList.size(); ++i) {
        if (FList[i]->GetID() == id) return i;
    }
    return FList.size();
}

// No duplicate check: the same ID can be held twice, and lookups by ID find the first.
void TvynQueueBase::AddItem(TvynQueueItemBase* item) {
    std::lock_guard lock(FLock);
    FList.push_back(item);
    SyncCount();
}

bool TvynQueueBase::DeleteItem(const std::string& id) {
    std::lock_guard lock(FLock);
    const std::size_t i = IndexOfId(id);
    if (i == FList.size()) return false;
    EraseAt(i);
    return true;
}

bool TvynQueueBase::DeleteItem(std::size_t index) {
    std::lock_guard lock(FLock);
    if (index >= FList.size()) return false;
    EraseAt(index);
    return true;
}

TvynQueueItemBase* TvynQueueBase::GetItem(const std::string& id) const {
    std::lock_guard lock(FLock);
    const std::size_t i = IndexOfId(id);
    return i == FList.size() ? nullptr : FList[i];
}

TvynQueueItemBase* TvynQueueBase::GetItemByIndex(std::size_t index) const {
    std::lock_guard lock(FLock);
    return index < FList.size() ? FList[index] : nullptr;
}

// ---- TvynFIFOQueue / TvynQueue --------------------------------------------------------------

void TvynFIFOQueue::AddItem(TvynQueueItemBase* item) {
    std::lock_guard lock(FLock);
    // A MaxItems of 0 means no limit. With 3 allowed and A, B, C held, adding D drops A and leaves
    // B, C, D; only one item goes per add, so a list already above a lowered limit stays above it.
    const std::size_t max = MaxItems.load();
    if (max > 0 && FList.size() >= max) DeleteItem(FList.front()->GetID());
    TvynQueueBase::AddItem(item);
}

void TvynQueue::SortByOrder(bool ascending) {
    std::lock_guard lock(FLock);
    // std::sort is not stable, so items with equal order end up in no fixed order.
    std::sort(FList.begin(), FList.end(),
              [ascending](const TvynQueueItemBase* a, const TvynQueueItemBase* b) {
                  return ascending ? a->GetOrder() < b->GetOrder() : a->GetOrder() > b->GetOrder();
              });
}

// ---- TvynCacheQueue ---------------------------------------------------------------------------

TvynQueueItemBase* TvynCacheQueue::GetItem(const std::string& id) {
    // Without a cache every lookup goes to the store. Otherwise a cache miss is looked up in the
    // store and added to the cache, whose FIFO limit drops the oldest cached entry; cache and
    // store hold the same pointers.
    if (CacheSize() == 0) return FStore.GetItem(id);
    if (TvynQueueItemBase* cached = FCache.GetItem(id)) return cached;
    TvynQueueItemBase* item = FStore.GetItem(id);
    if (item) {
        // Test and add as one step, so that two threads missing together cache it once.
        TvynFIFOQueue::Locked lock(FCache);
        if (!FCache.GetItem(id)) FCache.AddItem(item);
    }
    return item;
}

bool TvynCacheQueue::DeleteItem(const std::string& id) {
    // The cache entry goes first so the cache keeps no item the store has dropped; the result
    // reports only the store.
    if (CacheSize() > 0) FCache.DeleteItem(id);
    return FStore.DeleteItem(id);
}

void TvynCacheQueue::Clear() {
    FCache.Clear();
    FStore.Clear();
}

// ---- TvynCacheQueueListBase -----------------------------------------------------------------

TvynCacheQueue& TvynCacheQueueListBase::GroupQueue(const std::string& id) {
    // The group key is the first GroupLevel code points of the ID, read at call time: with level
    // 2, "ab123" gives "ab", and "é1x" gives "é1" (three bytes). A level of 0 or below puts every
    // ID in the queue named "". Changing GroupLevel later sends lookups to other groups than the
    // ones items were added to.
    std::string key;
    const int level = GroupLevel.load();
    if (level > 0) {
        // The first `level` characters, never cutting a UTF-8 sequence.
        std::size_t pos = 0;
        for (int i = 0; i < level && pos < id.size(); ++i) detail::DecodeUtf8(id, pos);
        key = id.substr(0, pos);
    }
    std::lock_guard lock(FLock);
    for (TvynCacheQueue* queue : FList) {
        if (queue->QueueName == key) return *queue;
    }
    // The new queue takes the cache size in force now and owns its items; later CacheSize changes
    // do not reach queues already made.
    auto* queue = new TvynCacheQueue(key);
    queue->SetCacheSize(CacheSize.load());
    queue->SetOwnObjects(true);
    FList.push_back(queue);
    SyncCount();
    return *queue;
}

void TvynCacheQueueListBase::AddItem(TvynQueueItemBase* item) { GroupQueue(item->GetID()).AddItem(item); }

// Lookups and deletes also create the group queue when none exists yet.
TvynQueueItemBase* TvynCacheQueueListBase::GetItem(const std::string& id) {
    return GroupQueue(id).GetItem(id);
}

bool TvynCacheQueueListBase::DeleteItem(const std::string& id) { return GroupQueue(id).DeleteItem(id); }

std::size_t TvynCacheQueueListBase::Count() const {
    // Each queue's count is read under the list lock, one queue after another.
    std::lock_guard lock(FLock);
    std::size_t total = 0;
    for (const TvynCacheQueue* queue : FList) total += queue->Count();
    return total;
}

// ---- TvynQueueNameListBase ------------------------------------------------------------------

TvynQueueNameBase& TvynQueueNameListBase::GetQueueByName(const std::string& name) {
    std::lock_guard lock(FLock);
    for (TvynQueueNameBase* queue : FList) {
        if (queue->QueueName == name) return *queue;
    }
    auto* queue = new TvynQueueNameBase(name);
    queue->OwnObjects = true;
    FList.push_back(queue);
    SyncCount();
    return *queue;
}

bool TvynQueueNameListBase::AddItem(TvynQueueNameItemBase* item) {
    // The queue is chosen by the item's Queue name and created when missing.
    TvynQueueNameBase& queue = GetQueueByName(item->Queue);
    // The queue's lock spans the test and the add, so two threads adding the same ID cannot both
    // succeed; a duplicate ID gives false.
    TvynQueueNameBase::Locked lock(queue);
    if (queue.GetItem(item->GetID())) return false;
    queue.AddItem(item);
    return true;
}

void TvynQueueNameListBase::DeleteItem(const std::string& id) {
    std::lock_guard lock(FLock);
    // Walks the queues newest first and deletes the ID from every one of them.
    for (auto it = FList.rbegin(); it != FList.rend(); ++it) (*it)->DeleteItem(id);
}

bool TvynQueueNameListBase::DeleteItem(const std::string& queueName, const std::string& id) {
    // True when the named queue exists, whether or not it held the ID.
    std::lock_guard lock(FLock);
    for (auto it = FList.rbegin(); it != FList.rend(); ++it) {
        if ((*it)->QueueName == queueName) {
            (*it)->DeleteItem(id);
            return true;
        }
    }
    return false;
}

std::string TvynQueueNameListBase::GetQueuesDelimitedText() const {
    TvynStringList names;
    {
        std::lock_guard lock(FLock);
        // Names come out newest queue first; the list lock is released before the text is built.
        for (auto it = FList.rbegin(); it != FList.rend(); ++it) names.Add((*it)->QueueName);
    }
    return names.DelimitedText();
}

std::size_t TvynQueueNameListBase::Count() const {
    std::lock_guard lock(FLock);
    std::size_t total = 0;
    for (const TvynQueueNameBase* queue : FList) total += queue->Count();
    return total;
}

}  // namespace vyn
