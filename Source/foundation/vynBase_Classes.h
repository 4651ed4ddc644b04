// Locked lists, string lists and the small lock-owning base classes.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/vynWebSocket_Classes_SyncObjs.h"

namespace vyn {

class EListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum TDuplicates { dupIgnore, dupAccept, dupError };
enum TvynThreadListType { tdlOnlyThread, tdlThreadDictionary, tdlOnlyDictionary };
enum TDirection { FromBeginning, FromEnd };

// A list of object references guarded by a re-entrant lock. Every public operation takes the
// lock for its whole duration; compound sequences go between LockList and UnlockList (or a
// TvynThreadList::Locked guard). The list never owns its items.
template <class T>
class TvynThreadList {
public:
    TvynThreadList() = default;
    virtual ~TvynThreadList() = default;
    TvynThreadList(const TvynThreadList&) = delete;
    TvynThreadList& operator=(const TvynThreadList&) = delete;

    // What Add does with a reference already in the list; set before sharing the list.
    TDuplicates Duplicates = dupIgnore;

    // @throws EListError "List does not allow duplicates ($0%x)" for a duplicate under dupError.
    void Add(T* item) {
        std::lock_guard lock(FLock);
        if (Duplicates != dupAccept && Find(item, FromBeginning) != FList.end()) {
            if (Duplicates == dupError) {
                char text[64];
                std::snprintf(text, sizeof text, "List does not allow duplicates ($0%zX)",
                              reinterpret_cast<std::uintptr_t>(item));
                throw EListError(text);
            }
            return;
        }
        FList.push_back(item);
        SyncCount();
    }
    void AddKey(T* item, const std::string& /*key*/) { Add(item); }

    // @throws EListError for an index out of range.
    void Delete(std::size_t index) {
        std::lock_guard lock(FLock);
        if (index >= FList.size())
            throw EListError("List index out of bounds (" + std::to_string(index) + ")");
        FList.erase(FList.begin() + static_cast<std::ptrdiff_t>(index));
        SyncCount();
    }
    void DeleteKey(std::size_t index, const std::string& /*key*/) { Delete(index); }

    void Remove(T* item) { RemoveItem(item, FromBeginning); }
    void RemoveItem(T* item, TDirection direction) {
        std::lock_guard lock(FLock);
        auto it = Find(item, direction);
        if (it != FList.end()) FList.erase(it);
        SyncCount();
    }

    virtual void Clear() {
        std::lock_guard lock(FLock);
        FList.clear();
        SyncCount();
    }

    std::vector<T*>& LockList() {
        FLock.Acquire();
        return FList;
    }
    void UnlockList() {
        SyncCount();
        FLock.Release();
    }

    // Holds the lock for a scope and gives the inner list.
    class Locked {
    public:
        explicit Locked(TvynThreadList& list) : FOwner(list), FItems(list.LockList()) {}
        ~Locked() { FOwner.UnlockList(); }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
        std::vector<T*>& operator*() { return FItems; }
        std::vector<T*>* operator->() { return &FItems; }

    private:
        TvynThreadList& FOwner;
        std::vector<T*>& FItems;
    };

    T* GetValue(const std::string& /*key*/) const { return nullptr; }

    std::size_t Count() const {
        std::lock_guard lock(FLock);
        return FList.size();
    }
    // Reads the count without the lock: a hint only.
    bool IsEmpty() const { return FCount.load(std::memory_order_relaxed) == 0; }

    TvynThreadListType ListType() const { return tdlOnlyThread; }
    void SetListType(TvynThreadListType /*value*/) {}

protected:
    // The caller holds FLock.
    void SyncCount() { FCount.store(FList.size(), std::memory_order_relaxed); }

    typename std::vector<T*>::iterator Find(T* item, TDirection direction) {
        if (direction == FromBeginning) return std::find(FList.begin(), FList.end(), item);
        auto r = std::find(FList.rbegin(), FList.rend(), item);
        return r == FList.rend() ? FList.end() : std::prev(r.base());
    }

    mutable TvynCriticalSection FLock;
    std::vector<T*> FList;
    std::atomic<std::size_t> FCount{0};
};

// An ordered list of strings with name=value access and a delimited text form. Look-ups
// ignore ASCII case unless CaseSensitive is set. Not thread-safe.
class TvynStringList {
public:
    TvynStringList() = default;
    virtual ~TvynStringList() = default;
    TvynStringList(const TvynStringList&) = default;
    TvynStringList& operator=(const TvynStringList&) = default;

    bool CaseSensitive = false;
    char Delimiter = ',';
    char QuoteChar = '"';
    char NameValueSeparator = '=';
    // Without it, blanks and control characters split items as well as the delimiter.
    bool StrictDelimiter = false;

    virtual int Add(std::string s);
    virtual void Clear();
    virtual void Delete(int index);
    virtual int IndexOf(std::string_view s) const;
    virtual int IndexOfName(std::string_view name) const;

    int Count() const { return static_cast<int>(FItems.size()); }
    const std::string& operator[](int index) const;
    void Put(int index, std::string s);
    void Insert(int index, std::string s);

    // The text before the first separator ("" when there is none) and the text after it.
    std::string Names(int index) const;
    std::string ValueFromIndex(int index) const;
    std::string Values(std::string_view name) const;
    void SetValue(std::string_view name, std::string_view value);

    // Items joined by the delimiter; an item holding the delimiter, the quote or (without
    // StrictDelimiter) a blank or control character is quoted, quotes doubled.
    std::string DelimitedText() const;
    void SetDelimitedText(std::string_view text);

    // Items as lines ended by CR LF; setting splits at CR LF, LF or CR.
    std::string Text() const;
    void SetText(std::string_view text);

protected:
    bool SameText(std::string_view a, std::string_view b) const;
    std::vector<std::string> FItems;
};

// A string list whose delimited form splits only at ",", blanks kept inside items.
class TvynDelimitedStringList : public TvynStringList {
public:
    TvynDelimitedStringList() {
        Delimiter = ',';
        StrictDelimiter = true;
    }
};

// A string list whose Add, Clear, Delete, IndexOf and IndexOfName run under its own lock; the
// other operations are unlocked.
class TvynThreadSafeStringList : public TvynStringList {
public:
    int Add(std::string s) override;
    void Clear() override;
    void Delete(int index) override;
    int IndexOf(std::string_view s) const override;
    int IndexOfName(std::string_view name) const override;

    TvynCriticalSection& Lock() const { return FLock; }

private:
    mutable TvynCriticalSection FLock;
};

// An object that owns one critical section.
class TvynThreadSafeBase {
public:
    virtual ~TvynThreadSafeBase() = default;

protected:
    virtual void Enter() { FLock.Acquire(); }
    virtual void Leave() { FLock.Release(); }
    TvynCriticalSection FLock;
};

class TvynThreadSafe : public TvynThreadSafeBase {
public:
    void EnterCS() { Enter(); }
    void LeaveCS() { Leave(); }
};

// The root of the stack's components: the version text and the designing, loading and
// destroying states. EndLoading() lets a component apply what it was given while loading.
class TvynComponent_Base {
public:
    virtual ~TvynComponent_Base() = default;

    std::string Version() const { return "2023.8.0"; }
    // The name of the object's class, without namespaces (e.g. "TvynWSClient").
    std::string ClassName() const;

    virtual bool IsDesigning() const { return FDesigning.load(); }
    virtual bool IsDestroying() const { return FDestroying.load(); }
    virtual bool IsLoading() const { return FLoading.load(); }

    void SetDesigning(bool value) { FDesigning.store(value); }
    void BeginLoading() { FLoading.store(true); }
    void EndLoading() {
        FLoading.store(false);
        Loaded();
    }

protected:
    // Called by EndLoading; components replay settings remembered while loading.
    virtual void Loaded() {}
    // Derived destructors call this first, so that events stop while they tear down.
    void BeginDestroying() { FDestroying.store(true); }

private:
    std::atomic<bool> FDesigning{false};
    std::atomic<bool> FDestroying{false};
    std::atomic<bool> FLoading{false};
};

// A component that owns one critical section.
class TvynThreadSafeComponent : public TvynComponent_Base {
public:
    void EnterCS() { Enter(); }
    void LeaveCS() { Leave(); }

protected:
    virtual void Enter() { FLock.Acquire(); }
    virtual void Leave() { FLock.Release(); }
    TvynCriticalSection FLock;
};

}  // namespace vyn
