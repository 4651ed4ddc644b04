/*
 * Checks the id-keyed queues. These are a base queue that may own its items, a FIFO capped at
 * MaxItems, a queue sorted by Order, a queue with a look-up cache, a list that groups items into
 * per-prefix queues, and a list keyed by identifier plus queue name. Item counts its own
 * destructions through a shared counter, so a test can tell whether a queue deleted an item or
 * left it to the caller. Ids reads the held order back by index.
 */
#include "foundation/vynWebSocket_Classes_Queues.h"

#include <gtest/gtest.h>

#include <thread>

namespace vyn {
namespace {

// An item that counts its destructions, to check who owns what.
struct Item : TvynQueueNameItemBase {
    // Fills the base type's fields in the body. With destroyed null, destructions go uncounted.
    Item(std::string id, std::int64_t order = 0, std::string queue = {}, int* destroyed = nullptr)
        : FDestroyed(destroyed) {
        ID = std::move(id);
        Order = order;
        Queue = std::move(queue);
    }
    ~Item() override {
        if (FDestroyed) ++*FDestroyed;
    }
    int* FDestroyed;
};

std::vector<std::string> Ids(const TvynQueueBase& q) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < q.Count(); ++i) ids.push_back(q.GetItemByIndex(i)->GetID());
    return ids;
}

TEST(Queue, IdentifierOperationsAndOwnership) {
    int destroyed = 0;
    TvynQueueBase q;
    q.OwnObjects = true;
    // Duplicate identifiers are accepted. The queue owns all three items.
    for (const char* id : {"a", "B", "a"}) q.AddItem(new Item(id, 0, {}, &destroyed));
    EXPECT_EQ(q.GetItem("b"), nullptr);  // case-sensitive
    EXPECT_EQ(q.GetItem(std::size_t{1})->GetID(), "B");
    EXPECT_TRUE(q.DeleteItem("a"));  // the first "a" only
    EXPECT_EQ(Ids(q), (std::vector<std::string>{"B", "a"}));
    // Two items remain, so index 2 is out of range and nothing is deleted.
    EXPECT_FALSE(q.DeleteItem(std::size_t{2}));
    EXPECT_TRUE(q.DeleteItem(std::size_t{0}));
    // Each delete destroyed an owned item, making 2, and Clear destroys the last, making 3.
    EXPECT_EQ(destroyed, 2);
    q.Clear();
    EXPECT_EQ(destroyed, 3);
    EXPECT_EQ(q.GetItemByIndex(0), nullptr);
}

TEST(Queue, NotOwningLeavesItemsToTheCaller) {
    int destroyed = 0;
    Item x("x", 0, {}, &destroyed);
    {
        TvynQueueBase q;
        q.AddItem(&x);
        // With OwnObjects left at its default, neither DeleteItem nor the queue's own destruction
        // touches x. x is still alive at the check, so the count is 0.
        EXPECT_TRUE(q.DeleteItem("x"));
        q.AddItem(&x);
    }
    EXPECT_EQ(destroyed, 0);
}

TEST(FifoQueue, DropsTheOldestAtMaxItems) {
    TvynFIFOQueue q;
    q.OwnObjects = true;
    q.MaxItems = 2;
    // The third add goes past MaxItems 2, so the oldest item, "a", is dropped.
    for (const char* id : {"a", "b", "c"}) q.AddItem(new Item(id));
    EXPECT_EQ(Ids(q), (std::vector<std::string>{"b", "c"}));
}

TEST(Queue, SortByOrder) {
    TvynQueue q;
    q.OwnObjects = true;
    for (int order : {3, 1, 2}) q.AddItem(new Item(std::to_string(order), order));
    // Orders 3,1,2 become 3,2,1 with false and 1,2,3 with true.
    q.SortByOrder(false);
    EXPECT_EQ(Ids(q), (std::vector<std::string>{"3", "2", "1"}));
    q.SortByOrder(true);
    EXPECT_EQ(Ids(q), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(CacheQueue, CacheOfOneKeepsTheLastLookUp) {
    int destroyed = 0;
    TvynCacheQueue q;
    q.SetOwnObjects(true);
    // A cache of one holds only the latest look-up: after x and then y, only y is cached.
    q.SetCacheSize(1);
    q.AddItem(new Item("x", 0, {}, &destroyed));
    q.AddItem(new Item("y", 0, {}, &destroyed));
    EXPECT_EQ(q.GetItem("x")->GetID(), "x");
    EXPECT_EQ(q.GetItem("y")->GetID(), "y");
    EXPECT_EQ(q.CacheCount(), 1u);
    EXPECT_EQ(q.Count(), 2u);
    // Deleting a cached item removes it from both the cache and the queue, and destroys it exactly
    // once.
    EXPECT_TRUE(q.DeleteItem("y"));
    EXPECT_EQ(q.CacheCount(), 0u);
    EXPECT_EQ(q.Count(), 1u);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(q.GetItem("y"), nullptr);
}

TEST(CacheQueueList, GroupsByPrefixAndCreatesOnLookUp) {
    TvynCacheQueueListBase list;
    // Items are grouped by their first three characters, so "abc1" and "abc2" share the queue
    // "abc".
    list.GroupLevel = 3;
    list.AddItem(new Item("abc1"));
    list.AddItem(new Item("abc2"));
    // The qualified Count counts group queues. The plain Count at the later check adds up items
    // across all groups.
    EXPECT_EQ(list.TvynThreadList::Count(), 1u);  // one group queue
    EXPECT_EQ(list.GroupQueue("abc9").QueueName, "abc");
    EXPECT_EQ(list.GetItem("abc2")->GetID(), "abc2");
    // A miss still creates the group queue for its prefix, even though no item is found.
    EXPECT_EQ(list.GetItem("xyz1"), nullptr);
    EXPECT_EQ(list.TvynThreadList::Count(), 2u);  // "xyz" created by the look-up
    EXPECT_EQ(list.GroupQueue("xyz1").Count(), 0u);
    EXPECT_EQ(list.Count(), 2u);
    EXPECT_TRUE(list.DeleteItem("abc1"));
    EXPECT_EQ(list.Count(), 1u);

    TvynCacheQueueListBase flat;
    // Level 0 puts every item into one queue with an empty name, whatever the identifier.
    flat.GroupLevel = 0;
    flat.AddItem(new Item("q1"));
    EXPECT_EQ(flat.GroupQueue("zz").QueueName, "");
    EXPECT_EQ(flat.GroupQueue("zz").Count(), 1u);
}

TEST(CacheQueueList, ComponentForwards) {
    // The component form takes its settings through setters and forwards item calls to the list it
    // wraps.
    TvynCacheQueueList list;
    list.SetCacheSize(4);
    list.SetGroupLevel(2);
    list.AddItem(new Item("k1"));
    EXPECT_EQ(list.GetItem("k1")->GetID(), "k1");
    EXPECT_EQ(list.Count(), 1u);
    EXPECT_TRUE(list.DeleteItem("k1"));
    EXPECT_EQ(list.Count(), 0u);
}

TEST(QueueNameList, AddsOncePerIdentifierAndQueue) {
    TvynQueueNameListBase list;
    auto* first = new Item("id", 0, "q one");
    EXPECT_TRUE(list.AddItem(first));
    auto second = std::make_unique<Item>("id", 0, "q one");
    // The same identifier and queue name are refused, and the refused item is not taken, so
    // unique_ptr still frees it.
    EXPECT_FALSE(list.AddItem(second.get()));  // stays the caller's
    EXPECT_EQ(list.GetQueueByName("q one").GetItem("id"), first);
    EXPECT_TRUE(list.AddItem(new Item("id", 0, "q2")));
    EXPECT_EQ(list.Count(), 2u);
    // Names are joined with commas, a name containing a space is quoted, and "q2" comes first.
    EXPECT_EQ(list.GetQueuesDelimitedText(), "q2,\"q one\"");
    EXPECT_TRUE(list.DeleteItem("q2", "missing"));
    EXPECT_FALSE(list.DeleteItem("nope", "id"));
    // The one-argument form leaves no item with this identifier in any queue.
    list.DeleteItem("id");
    EXPECT_EQ(list.Count(), 0u);
}

TEST(CacheQueueList, ConcurrentUseKeepsCountsRight) {
    TvynCacheQueueListBase list;
    // The cache is small next to 2000 identifiers, so entries are evicted while threads race.
    list.CacheSize = 8;
    list.GroupLevel = 1;
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Each identifier is unique to its thread and index. The first character, i % 10,
                // makes ten groups shared by all threads.
                const std::string id =
                    std::to_string(i % 10) + "-" + std::to_string(t) + "-" + std::to_string(i);
                list.AddItem(new Item(id));
                EXPECT_NE(list.GetItem(id), nullptr);
                // Odd i are deleted, so each thread keeps 250, and 4 threads leave 1000, which is
                // kThreads * kEach / 2.
                if (i % 2) {
                    EXPECT_TRUE(list.DeleteItem(id));
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(list.Count(), static_cast<std::size_t>(kThreads * kEach / 2));
}

}  // namespace
}  // namespace vyn
