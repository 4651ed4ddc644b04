// HPACK (RFC 7541): header compression for HTTP/2. One TvynHTTP2_HPACK object per direction:
// the frame layer encodes the headers it sends with one and decodes the blocks it receives
// with another. Sans-I/O: bytes in, fields out; no socket, clock or lock. Not thread-safe;
// each object belongs to the engine that owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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

// The dynamic table, newest entry first.
class TvynHTTP2_DynamicTable {
public:
    std::size_t MaxTableSize() const { return FMaxTableSize; }
    // Lowering evicts the oldest entries until the rest fits; raising evicts nothing.
    void SetMaxTableSize(std::size_t size);
    std::size_t UsedSize() const { return FUsedSize; }
    std::size_t Count() const { return FEntries.size(); }
    const TvynHTTP2_TableEntry& Item(std::size_t newestFirst) const { return FEntries[newestFirst]; }
    // Throws "Header Field greater than MaxTableSize" (leaving the table empty) when the entry
    // alone exceeds a non-zero maximum; with a maximum of 0 nothing is added.
    void Add(TvynHTTP2_TableEntry entry);

private:
    void EvictUntilFits(std::size_t room);

    std::deque<TvynHTTP2_TableEntry> FEntries;
    std::size_t FMaxTableSize = 4096;
    std::size_t FUsedSize = 0;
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
    TvynHTTP2_TableMatch BestMatch(std::string_view name, std::string_view value) const;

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
};

namespace detail {
// RFC 7541 section 5.1 and Appendix B, exposed for tests and the fuzz target.
void HpackEncodeInteger(std::vector<std::uint8_t>& out, std::uint8_t firstBits, int prefixBits,
                        std::uint64_t value);
std::vector<std::uint8_t> HuffmanEncode(std::string_view bytes);
std::string HuffmanDecode(std::span<const std::uint8_t> bytes);
}  // namespace detail

}  // namespace vyn
