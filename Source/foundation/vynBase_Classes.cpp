/*
 * Implements the bounds-checked, name=value, delimited-text and line-text behaviour of the string
 * list, plus the locked wrappers and the component class-name lookup. Every indexed access checks
 * its index against Count() and throws EListError. Name look-ups split an item at its first
 * NameValueSeparator and compare through SameText, which folds only ASCII letters unless
 * CaseSensitive is set. The thread-safe list wraps five of the virtual base operations in its own
 * lock, so callers such as SetValue and SetDelimitedText take and release that lock once per
 * virtual call rather than for the whole operation.
 */
#include "foundation/vynBase_Classes.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace vyn {

namespace {

// True for any byte from 1 to the space; the unsigned cast keeps bytes 0x80 and above out, so
// UTF-8 lead and continuation bytes never count as blanks.
bool IsBlankOrControl(char c) { return c != '\0' && static_cast<unsigned char>(c) <= ' '; }

// Folds ASCII only ('A' + 32 is 'a'), so SameText treats UTF-8 letters outside ASCII as distinct
// by case.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Wraps in the quote and doubles each inner quote: a"b becomes "a""b".
std::string Quoted(std::string_view s, char quote) {
    std::string out(1, quote);
    for (char c : s) {
        out += c;
        if (c == quote) out += quote;
    }
    out += quote;
    return out;
}

// Reads a quoted item starting at the quote at `pos`; doubled quotes stand for one quote.
// Without a closing quote the item runs to the end.
std::string ExtractQuoted(std::string_view text, std::size_t& pos, char quote) {
    std::string out;
    // Steps over the opening quote; on return `pos` is just past the closing quote, or at the end
    // of the text.
    ++pos;
    while (pos < text.size()) {
        if (text[pos] == quote) {
            if (pos + 1 < text.size() && text[pos + 1] == quote) {
                out += quote;
                pos += 2;
                continue;
            }
            ++pos;
            return out;
        }
        out += text[pos++];
    }
    return out;
}

}  // namespace

// ---- TvynStringList ---------------------------------------------------------------------------

bool TvynStringList::SameText(std::string_view a, std::string_view b) const {
    // Without CaseSensitive, lengths must match and each byte pair must be equal after ASCII
    // folding, so "Host" equals "HOST".
    if (CaseSensitive) return a == b;
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

int TvynStringList::Add(std::string s) {
    FItems.push_back(std::move(s));
    return Count() - 1;
}

void TvynStringList::Clear() { FItems.clear(); }

void TvynStringList::Delete(int index) {
    if (index < 0 || index >= Count())
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    FItems.erase(FItems.begin() + index);
}

int TvynStringList::IndexOf(std::string_view s) const {
    for (int i = 0; i < Count(); ++i) {
        if (SameText(FItems[static_cast<std::size_t>(i)], s)) return i;
    }
    return -1;
}

int TvynStringList::IndexOfName(std::string_view name) const {
    for (int i = 0; i < Count(); ++i) {
        const std::string& item = FItems[static_cast<std::size_t>(i)];
        const std::size_t sep = item.find(NameValueSeparator);
        // An item without a separator never matches; only the first separator splits, so "a=b=c"
        // has the name "a".
        if (sep != std::string::npos && SameText(std::string_view(item).substr(0, sep), name)) return i;
    }
    return -1;
}

const std::string& TvynStringList::operator[](int index) const {
    if (index < 0 || index >= Count())
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    return FItems[static_cast<std::size_t>(index)];
}

void TvynStringList::Put(int index, std::string s) {
    if (index < 0 || index >= Count())
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    FItems[static_cast<std::size_t>(index)] = std::move(s);
}

void TvynStringList::Insert(int index, std::string s) {
    // Unlike Put and Delete, an index equal to Count() is allowed and appends.
    if (index < 0 || index > Count())
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    FItems.insert(FItems.begin() + index, std::move(s));
}

std::string TvynStringList::Names(int index) const {
    // operator[] performs the bounds check and throws EListError for a bad index.
    const std::string& item = (*this)[index];
    const std::size_t sep = item.find(NameValueSeparator);
    return sep == std::string::npos ? std::string() : item.substr(0, sep);
}

std::string TvynStringList::ValueFromIndex(int index) const {
    const std::string& item = (*this)[index];
    const std::size_t sep = item.find(NameValueSeparator);
    return sep == std::string::npos ? std::string() : item.substr(sep + 1);
}

std::string TvynStringList::Values(std::string_view name) const {
    const int i = IndexOfName(name);
    return i < 0 ? std::string() : ValueFromIndex(i);
}

void TvynStringList::SetValue(std::string_view name, std::string_view value) {
    // The item is built before the look-up; the first item with that name is replaced in place, so
    // its position is kept, otherwise it is appended.
    std::string item = std::string(name) + NameValueSeparator + std::string(value);
    const int i = IndexOfName(name);
    if (i >= 0) {
        Put(i, std::move(item));
    } else {
        Add(std::move(item));
    }
}

std::string TvynStringList::DelimitedText() const {
    // A lone empty item is written as two quote characters, so parsing yields one empty item
    // rather than none.
    if (Count() == 1 && FItems[0].empty()) return std::string(2, QuoteChar);
    std::string out;
    bool first = true;
    for (const std::string& item : FItems) {
        // Decides per item whether quoting is needed; with StrictDelimiter blanks do not force
        // quotes.
        const bool quote = std::any_of(item.begin(), item.end(), [this](char c) {
            return c == QuoteChar || c == Delimiter || (!StrictDelimiter && IsBlankOrControl(c));
        });
        if (!first) out += Delimiter;
        first = false;
        out += quote ? Quoted(item, QuoteChar) : item;
    }
    return out;
}

// With the defaults, `a, "b""c" ,d e` gives a, b"c, d and e: blanks are skipped around items and
// also end an unquoted item. Empty text gives an empty list.
void TvynStringList::SetDelimitedText(std::string_view text) {
    Clear();
    std::size_t pos = 0;
    auto skipBlanks = [&] {
        if (StrictDelimiter) return;
        while (pos < text.size() && IsBlankOrControl(text[pos])) ++pos;
    };
    skipBlanks();
    while (pos < text.size()) {
        if (text[pos] == QuoteChar) {
            Add(ExtractQuoted(text, pos, QuoteChar));
        } else {
            const std::size_t start = pos;
            while (pos < text.size() && text[pos] != Delimiter &&
                   (StrictDelimiter || !IsBlankOrControl(text[pos])))
                ++pos;
            Add(std::string(text.substr(start, pos - start)));
        }
        skipBlanks();
        if (pos < text.size() && text[pos] == Delimiter) {
            // A delimiter at the very end adds an empty last item, so "a," gives "a" and "".
            if (pos + 1 == text.size()) Add(std::string());
            ++pos;
            skipBlanks();
        }
    }
}

// Every item, the last included, is followed by CR LF.
std::string TvynStringList::Text() const {
    std::string out;
    for (const std::string& item : FItems) {
        out += item;
        out += "\r\n";
    }
    return out;
}

void TvynStringList::SetText(std::string_view text) {
    Clear();
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        Add(std::string(text.substr(pos, end - pos)));
        pos = end;
        // A CR LF pair is one break, while a lone CR or LF is one break each; "a\n\nb" gives "a",
        // "", "b", and a final break adds no empty item.
        if (pos < text.size() && text[pos] == '\r') ++pos;
        if (pos < text.size() && text[pos] == '\n') ++pos;
    }
}

// ---- TvynThreadSafeStringList -----------------------------------------------------------------

int TvynThreadSafeStringList::Add(std::string s) {
    // The lock is held only for the base call, not across a caller's sequence of calls.
    std::lock_guard lock(FLock);
    return TvynStringList::Add(std::move(s));
}

void TvynThreadSafeStringList::Clear() {
    std::lock_guard lock(FLock);
    TvynStringList::Clear();
}

void TvynThreadSafeStringList::Delete(int index) {
    std::lock_guard lock(FLock);
    TvynStringList::Delete(index);
}

int TvynThreadSafeStringList::IndexOf(std::string_view s) const {
    std::lock_guard lock(FLock);
    return TvynStringList::IndexOf(s);
}

int TvynThreadSafeStringList::IndexOfName(std::string_view name) const {
    std::lock_guard lock(FLock);
    return TvynStringList::IndexOfName(name);
}

// ---- components -----------------------------------------------------------------------------

std::string TvynComponent_Base::ClassName() const {
    // typeid on *this yields the dynamic type, because the class is polymorphic.
    const char* mangled = typeid(*this).name();
    int status = 0;
    // The unique_ptr frees the buffer __cxa_demangle allocates; on failure the mangled name is
    // kept.
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    // Searches for the last "::" before the first '<', so template arguments keep their
    // namespaces: "vyn::TvynThreadList<vyn::X>" becomes "TvynThreadList<vyn::X>".
    const std::size_t colons = name.rfind("::", name.find('<'));
    if (colons != std::string::npos) name.erase(0, colons + 2);
    return name;
}

}  // namespace vyn
