/*
 * Tests the thread list's duplicate policies, its removal and locked snapshot access, and that
 * several threads adding at once lose no distinct pointer. The string list tests round-trip
 * delimited text in strict and loose modes, look up name=value pairs without regard to case, and
 * join and split lines. A last test checks that ending a load calls the component's Loaded hook
 * once.
 */
#include "foundation/vynBase_Classes.h"

#include <gtest/gtest.h>

#include <thread>

namespace vyn {
namespace {

TEST(ThreadList, DuplicateModes) {
    int a = 0, b = 0;
    TvynThreadList<int> list;
    list.Add(&a);
    list.Add(&a);  // ignored by default
    EXPECT_EQ(list.Count(), 1u);
    list.Duplicates = dupAccept;
    list.Add(&a);
    EXPECT_EQ(list.Count(), 2u);
    // With dupError the add throws instead of storing, so FAIL is reached only if no exception
    // came.
    list.Duplicates = dupError;
    try {
        list.Add(&a);
        FAIL();
    } catch (const EListError& e) {
        // Only the fixed start of the message is checked, since rfind at position 0 is a
        // starts-with test.
        EXPECT_EQ(std::string(e.what()).rfind("List does not allow duplicates ($0", 0), 0u) << e.what();
    }
    // A distinct pointer is still added under dupError, taking the count from 2 to 3.
    list.Add(&b);
    EXPECT_EQ(list.Count(), 3u);
}

TEST(ThreadList, RemoveDeleteAndLockedAccess) {
    int a = 0, b = 0;
    TvynThreadList<int> list;
    list.Duplicates = dupAccept;
    for (int* p : {&a, &b, &a}) list.Add(p);
    // The list is {a, b, a}, and removing from the end drops the last a, leaving {a, b}.
    list.RemoveItem(&a, FromEnd);
    {
        // Locked holds the list's lock for this scope and dereferences to the underlying vector.
        TvynThreadList<int>::Locked items(list);
        EXPECT_EQ(*items, (std::vector<int*>{&a, &b}));
    }
    // Remove takes the remaining a, and DeleteKey removes index 0 (b) with the key unused, so the
    // list ends empty.
    list.Remove(&a);
    list.DeleteKey(0, "unused");
    EXPECT_TRUE(list.IsEmpty());
    // Deleting at an index past the end throws rather than doing nothing.
    EXPECT_THROW(list.Delete(0), EListError);
    EXPECT_EQ(list.GetValue("k"), nullptr);
    // The test expects the list type to stay tdlOnlyThread after the dictionary type is requested.
    list.SetListType(tdlOnlyDictionary);
    EXPECT_EQ(list.ListType(), tdlOnlyThread);
}

TEST(ThreadList, ConcurrentAddersKeepEveryDistinctItem) {
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<int> items(kThreads * kEach);
    TvynThreadList<int> list;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                int* p = &items[t * kEach + i];
                list.Add(p);
                list.Add(p);  // the duplicate test and the add are one step
                // Odd i are removed again, so each thread leaves kEach/2 of its items.
                if (i % 2) list.Remove(p);
            }
        });
    }
    for (auto& th : threads) th.join();
    // 4 threads times 2000 items, halved, gives 4000, and any pointer stored twice would raise the
    // count.
    EXPECT_EQ(list.Count(), static_cast<std::size_t>(kThreads * kEach / 2));
}

struct DelimitedCase {
    std::vector<std::string> items;
    bool strict;
    const char* text;
};

TEST(StringList, DelimitedTextBothWays) {
    // Strict mode quotes only items holding the delimiter or a quote, doubling inner quotes, while
    // loose mode also quotes items with blanks. A lone empty item is written as a quoted pair, and
    // reading it back must give one item.
    const DelimitedCase cases[] = {
        {{"a", "b c", "d"}, true, "a,b c,d"},
        {{"a", "b c", "d"}, false, "a,\"b c\",d"},
        {{"x,y", "say \"hi\""}, true, "\"x,y\",\"say \"\"hi\"\"\""},
        {{"a", "", "b"}, true, "a,,b"},
        {{""}, true, "\"\""},
    };
    for (const auto& c : cases) {
        TvynStringList list;
        list.StrictDelimiter = c.strict;
        for (const auto& s : c.items) list.Add(s);
        EXPECT_EQ(list.DelimitedText(), c.text);
        TvynStringList back;
        back.StrictDelimiter = c.strict;
        back.SetDelimitedText(c.text);
        // ASSERT ends this case before the loop could index back past its size.
        ASSERT_EQ(back.Count(), static_cast<int>(c.items.size())) << c.text;
        for (int i = 0; i < back.Count(); ++i) EXPECT_EQ(back[i], c.items[static_cast<std::size_t>(i)]);
    }
}

TEST(StringList, LooseSplittingAtBlanksAndSemicolons) {
    // A connection-string style text: ";" splits, blanks split too, quotes keep parts together.
    TvynStringList list;
    list.Delimiter = ';';
    // The blank after each ';' gives no extra item, and the trailing ';' adds a final empty one.
    list.SetDelimitedText("HostName=h.net; DeviceId=d1;\"Key=a b\";last;");
    const std::vector<std::string> want = {"HostName=h.net", "DeviceId=d1", "Key=a b", "last", ""};
    ASSERT_EQ(list.Count(), 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(list[i], want[static_cast<std::size_t>(i)]);
    // Name lookups ignore case, and Names returns the text before '='.
    EXPECT_EQ(list.Values("hostname"), "h.net");
    EXPECT_EQ(list.IndexOfName("DEVICEID"), 1);
    EXPECT_EQ(list.Names(2), "Key");
}

TEST(StringList, DelimitedListSplitsOnlyAtCommas) {
    TvynDelimitedStringList list;
    // Unlike the loose split above, blanks here stay inside the items.
    list.SetDelimitedText(" a b , c");
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list[0], " a b ");
    EXPECT_EQ(list[1], " c");
}

TEST(StringList, NamesValuesAndText) {
    TvynThreadSafeStringList list;
    list.SetValue("Content-Type", "text/plain");
    // This SetValue matches the first name without regard to case and replaces the whole line, so
    // the new spelling of the name is kept and only one entry exists before the plain add.
    list.SetValue("content-type", "application/json");
    list.Add("plain");
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list[0], "content-type=application/json");
    EXPECT_EQ(list.IndexOf("PLAIN"), 1);
    list.CaseSensitive = true;
    EXPECT_EQ(list.IndexOf("PLAIN"), -1);
    // Text ends every line with CR LF, the last one included.
    EXPECT_EQ(list.Text(), "content-type=application/json\r\nplain\r\n");
    // Both CR LF and a bare LF end a line when splitting, and the last line needs no terminator.
    list.SetText("a\r\nb\nc");
    EXPECT_EQ(list.Count(), 3);
    list.Delete(0);
    EXPECT_EQ(list[0], "b");
    EXPECT_THROW(list.Delete(5), EListError);
}

TEST(ComponentBase, VersionAndLoading) {
    struct Component : TvynComponent_Base {
        int loaded = 0;
        void Loaded() override { ++loaded; }
    } c;
    EXPECT_EQ(c.Version(), "2023.8.0");
    // EndLoading clears the loading flag and calls Loaded, which is counted once here.
    c.BeginLoading();
    EXPECT_TRUE(c.IsLoading());
    c.EndLoading();
    EXPECT_FALSE(c.IsLoading());
    EXPECT_EQ(c.loaded, 1);
}

}  // namespace
}  // namespace vyn
