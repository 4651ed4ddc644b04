// HPACK (RFC 7541): header compression for HTTP/2. One TvynHTTP2_HPACK object per direction:
// the frame layer encodes the headers it sends with one and decodes the blocks it receives
// with another. Sans-I/O: bytes in, fields out; no socket, clock or lock. Not thread-safe;
// each object belongs to the engine that owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyn {

enum Th2HuffmanStrategy { h2huNever, h2huAlways, h2huIfSmaller };

// A header field. Name and Value are UTF-8 text for the caller; inside a table they hold the
// bytes as they travel, whose lengths are what RFC 7541 section 4.1 counts.
struct TvynHTTP2_TableEntry {
    std::string Name;
    std::string Value;
    bool Sensitive = false;  // never indexed, by us or by any intermediary

    std::size_t NameLength() const { return Name.size(); }
    std::size_t ValueLength() const { return Value.size(); }
    std::size_t Size() const { return NameLength() + ValueLength() + 32; }

    bool operator==(const TvynHTTP2_TableEntry&) const = default;
};

// A field as the tables look it up: its bytes as they travel and their hashes, computed once
// for the static and the dynamic lookups. The views must outlive the key.
struct TvynHTTP2_FieldKey {
    TvynHTTP2_FieldKey(std::string_view name, std::string_view value);

    std::string_view Name;
    std::string_view Value;
    std::uint64_t NameHash;
    std::uint64_t FullHash;  // name and value
};

// The dynamic table, newest entry first. Entries live in a ring indexed by their insertion
// number, so adding and evicting move nothing; an evicted entry's string storage is kept for
// the next one, up to the table's maximum size in all.
class TvynHTTP2_DynamicTable {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    std::size_t MaxTableSize() const { return FMaxTableSize; }
    // Lowering evicts the oldest entries until the rest fits; raising evicts nothing.
    void SetMaxTableSize(std::size_t size);
    std::size_t UsedSize() const { return FUsedSize; }
    std::size_t Count() const { return FCount; }
    const TvynHTTP2_TableEntry& Item(std::size_t newestFirst) const {
        return FSlots[(FInserted - 1 - newestFirst) & FMask];
    }
    bool IsAscii(std::size_t newestFirst) const { return FAscii[(FInserted - 1 - newestFirst) & FMask] != 0; }
    // An entry larger than the maximum leaves the table empty (RFC 7541 section 4.4).
    void Add(TvynHTTP2_TableEntry entry) { Add(entry.Name, entry.Value); }
    // The same from bytes, which must not lie in this table (adding may evict them); `ascii`
    // tells that both are known to be ASCII, as IsAscii reports later.
    void Add(std::string_view name, std::string_view value, bool ascii = false);
    // The same for a looked-up key, whose hashes the index reuses.
    void AddKey(const TvynHTTP2_FieldKey& key);

    // The newest-first position of the newest entry with the key's name and value, or with
    // its name; npos when there is none. The first lookup builds a hash index, kept up to date
    // from then on, so a table that is only decoded into never pays for one.
    std::size_t NewestFull(const TvynHTTP2_FieldKey& key) const;
    std::size_t NewestName(const TvynHTTP2_FieldKey& key) const;

private:
    // Per slot: the entry's hashes and the insertion number + 1 of the next older entry in
    // the same bucket (0: none). Chains run newest to oldest, so a lookup stops at the first
    // evicted number and eviction never has to unlink anything.
    struct Link {
        std::uint64_t NameHash = 0;
        std::uint64_t FullHash = 0;
        std::uint64_t NextName = 0;
        std::uint64_t NextFull = 0;
    };

    void Insert(std::string_view name, std::string_view value, bool ascii, const TvynHTTP2_FieldKey* key);
    void EvictUntilFits(std::size_t room);
    void EvictOldest();
    void Grow();
    void BuildIndex() const;
    void IndexSlot(std::uint64_t number) const;
    std::uint64_t Oldest() const { return FInserted - FCount; }

    std::vector<TvynHTTP2_TableEntry> FSlots;  // a power of two long, or empty
    std::vector<std::uint8_t> FAscii;          // parallel to FSlots
    std::size_t FMask = 0;
    std::uint64_t FInserted = 0;  // entries ever added: the newest is number FInserted - 1
    std::size_t FCount = 0;
    std::size_t FMaxTableSize = 4096;
    std::size_t FUsedSize = 0;
    std::size_t FSpareBytes = 0;  // string storage kept in evicted slots
    // The index, built by the first lookup (from const BestMatch, hence mutable).
    mutable bool FIndexed = false;
    mutable std::vector<Link> FLinks;                // parallel to FSlots
    mutable std::vector<std::uint64_t> FNameHeads;  // per bucket: number + 1 of its newest entry
    mutable std::vector<std::uint64_t> FFullHeads;
};

// Where a field was found in the header table: a full match (name and value) or a name match
// at Index, or none (Index 0).
struct TvynHTTP2_TableMatch {
    std::size_t Index = 0;
    bool Full = false;
};

// The static table (indexes 1 to 61) followed by the dynamic table (62 is its newest entry).
class TvynHTTP2_HeaderTable {
public:
    static constexpr std::size_t StaticLength = 61;

    // The entry at a 1-based index, or nullptr when there is none.
    const TvynHTTP2_TableEntry* Find(std::size_t index) const;
    // Static entries first, then dynamic ones from the newest; the first full match wins, else
    // the static name match, else the dynamic one.
    TvynHTTP2_TableMatch BestMatch(std::string_view name, std::string_view value) const {
        return BestMatch(TvynHTTP2_FieldKey(name, value));
    }
    TvynHTTP2_TableMatch BestMatch(const TvynHTTP2_FieldKey& key) const;

    TvynHTTP2_DynamicTable& Dynamic() { return FDynamic; }
    std::size_t MaxDynamicTableSize() const { return FDynamic.MaxTableSize(); }
    void SetMaxDynamicTableSize(std::size_t size) { FDynamic.SetMaxTableSize(size); }
    std::size_t UsedDynamicTableSize() const { return FDynamic.UsedSize(); }
    std::size_t DynamicTableLength() const { return FDynamic.Count(); }

private:
    TvynHTTP2_DynamicTable FDynamic;
};

struct TvynHTTP2_EncodeResult {
    std::size_t FieldsWritten = 0;
    std::size_t BytesUsed = 0;
};

class TvynHTTP2_HPACK {
public:
    // Largest size a decoded size update may set (what SETTINGS_HEADER_TABLE_SIZE announced).
    std::size_t DynamicTableSizeLimit = 4096;
    // Largest string length, in encoded bytes, the decoder accepts.
    std::size_t MaxStringLength = 1048576;
    // Largest decoded header list (RFC 7540 section 6.5.2 counting: name + value + 32 per
    // field); bounds what a block of small indexes can expand to.
    std::size_t MaxHeaderListSize = 1048576;
    Th2HuffmanStrategy HuffmanStrategy = h2huIfSmaller;

    std::size_t DynamicTableSize() const { return FTable.MaxDynamicTableSize(); }
    // Encoder side: applies the size at once and schedules size updates for the next block.
    void SetDynamicTableSize(std::size_t size);
    std::size_t DynamicTableLength() const { return FTable.DynamicTableLength(); }
    std::size_t DynamicTableUsedSize() const { return FTable.UsedDynamicTableSize(); }
    const TvynHTTP2_HeaderTable& Table() const { return FTable; }

    // Writes the fields, in order, into buffer from offset. Stops before the first field that
    // does not fit (which then leaves no trace in the dynamic table either); when the pending
    // size updates do not fit, nothing at all is written.
    TvynHTTP2_EncodeResult Encode(std::span<std::uint8_t> buffer, std::size_t offset,
                                  std::span<const TvynHTTP2_TableEntry> fields);

    // Decodes one whole header block. Throws TvynHTTP2Exception (h2erCOMPRESSION_ERROR) on any
    // malformed or over-limit input; the dynamic table is then undefined, as the connection
    // has to end anyway.
    std::vector<TvynHTTP2_TableEntry> DecodeFields(std::span<const std::uint8_t> block);
    // The same, as lines name "=" value, for bytes[start, end).
    void Decode(std::span<const std::uint8_t> bytes, std::size_t start, std::size_t end,
                std::vector<std::string>& list);

private:
    TvynHTTP2_HeaderTable FTable;
    // Size updates owed to the peer: the smallest since the last block and the final one.
    std::ptrdiff_t FPendingSmallest = -1;
    std::ptrdiff_t FPendingFinal = -1;
    std::size_t FFieldsHint = 0;  // the last decoded block's field count, to reserve for
};

namespace detail {
// RFC 7541 section 5.1 and Appendix B, exposed for tests and the fuzz target.
void HpackEncodeInteger(std::vector<std::uint8_t>& out, std::uint8_t firstBits, int prefixBits,
                        std::uint64_t value);
std::vector<std::uint8_t> HuffmanEncode(std::string_view bytes);
std::string HuffmanDecode(std::span<const std::uint8_t> bytes);
// A symbol's code (0 to 255, 256 for end-of-string), right-aligned, and its length in bits.
struct HuffmanCodeInfo {
    std::uint32_t Bits;
    int Length;
};
HuffmanCodeInfo HuffmanCodeOf(int symbol);
}  // namespace detail

}  // namespace vyn
