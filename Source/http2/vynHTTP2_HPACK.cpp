#include "http2/vynHTTP2_HPACK.h"

#include <array>
#include <limits>
#include <utility>

#include "foundation/vynBase_Helpers.h"
#include "http2/vynHTTP2_Types.h"

namespace vyn {

namespace {

[[noreturn]] void Fail(const char* message) {
    throw TvynHTTP2Exception(message, h2erCOMPRESSION_ERROR);
}

// RFC 7541 Appendix A.
const TvynHTTP2_TableEntry kStaticTable[TvynHTTP2_HeaderTable::StaticLength] = {
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
};

struct HuffmanCode {
    std::uint32_t Bits;
    int Length;
};

// RFC 7541 Appendix B: each symbol's code, right-aligned, and its length in bits; symbol 256
// is end-of-string.
constexpr HuffmanCode kHuffmanCodes[257] = {
    {0x1ff8, 13}, {0x7fffd8, 23}, {0xfffffe2, 28}, {0xfffffe3, 28}, {0xfffffe4, 28}, {0xfffffe5, 28},
    {0xfffffe6, 28}, {0xfffffe7, 28}, {0xfffffe8, 28}, {0xffffea, 24}, {0x3ffffffc, 30}, {0xfffffe9, 28},
    {0xfffffea, 28}, {0x3ffffffd, 30}, {0xfffffeb, 28}, {0xfffffec, 28}, {0xfffffed, 28}, {0xfffffee, 28},
    {0xfffffef, 28}, {0xffffff0, 28}, {0xffffff1, 28}, {0xffffff2, 28}, {0x3ffffffe, 30}, {0xffffff3, 28},
    {0xffffff4, 28}, {0xffffff5, 28}, {0xffffff6, 28}, {0xffffff7, 28}, {0xffffff8, 28}, {0xffffff9, 28},
    {0xffffffa, 28}, {0xffffffb, 28}, {0x14, 6}, {0x3f8, 10}, {0x3f9, 10}, {0xffa, 12},
    {0x1ff9, 13}, {0x15, 6}, {0xf8, 8}, {0x7fa, 11}, {0x3fa, 10}, {0x3fb, 10},
    {0xf9, 8}, {0x7fb, 11}, {0xfa, 8}, {0x16, 6}, {0x17, 6}, {0x18, 6},
    {0x0, 5}, {0x1, 5}, {0x2, 5}, {0x19, 6}, {0x1a, 6}, {0x1b, 6},
    {0x1c, 6}, {0x1d, 6}, {0x1e, 6}, {0x1f, 6}, {0x5c, 7}, {0xfb, 8},
    {0x7ffc, 15}, {0x20, 6}, {0xffb, 12}, {0x3fc, 10}, {0x1ffa, 13}, {0x21, 6},
    {0x5d, 7}, {0x5e, 7}, {0x5f, 7}, {0x60, 7}, {0x61, 7}, {0x62, 7},
    {0x63, 7}, {0x64, 7}, {0x65, 7}, {0x66, 7}, {0x67, 7}, {0x68, 7},
    {0x69, 7}, {0x6a, 7}, {0x6b, 7}, {0x6c, 7}, {0x6d, 7}, {0x6e, 7},
    {0x6f, 7}, {0x70, 7}, {0x71, 7}, {0x72, 7}, {0xfc, 8}, {0x73, 7},
    {0xfd, 8}, {0x1ffb, 13}, {0x7fff0, 19}, {0x1ffc, 13}, {0x3ffc, 14}, {0x22, 6},
    {0x7ffd, 15}, {0x3, 5}, {0x23, 6}, {0x4, 5}, {0x24, 6}, {0x5, 5},
    {0x25, 6}, {0x26, 6}, {0x27, 6}, {0x6, 5}, {0x74, 7}, {0x75, 7},
    {0x28, 6}, {0x29, 6}, {0x2a, 6}, {0x7, 5}, {0x2b, 6}, {0x76, 7},
    {0x2c, 6}, {0x8, 5}, {0x9, 5}, {0x2d, 6}, {0x77, 7}, {0x78, 7},
    {0x79, 7}, {0x7a, 7}, {0x7b, 7}, {0x7ffe, 15}, {0x7fc, 11}, {0x3ffd, 14},
    {0x1ffd, 13}, {0xffffffc, 28}, {0xfffe6, 20}, {0x3fffd2, 22}, {0xfffe7, 20}, {0xfffe8, 20},
    {0x3fffd3, 22}, {0x3fffd4, 22}, {0x3fffd5, 22}, {0x7fffd9, 23}, {0x3fffd6, 22}, {0x7fffda, 23},
    {0x7fffdb, 23}, {0x7fffdc, 23}, {0x7fffdd, 23}, {0x7fffde, 23}, {0xffffeb, 24}, {0x7fffdf, 23},
    {0xffffec, 24}, {0xffffed, 24}, {0x3fffd7, 22}, {0x7fffe0, 23}, {0xffffee, 24}, {0x7fffe1, 23},
    {0x7fffe2, 23}, {0x7fffe3, 23}, {0x7fffe4, 23}, {0x1fffdc, 21}, {0x3fffd8, 22}, {0x7fffe5, 23},
    {0x3fffd9, 22}, {0x7fffe6, 23}, {0x7fffe7, 23}, {0xffffef, 24}, {0x3fffda, 22}, {0x1fffdd, 21},
    {0xfffe9, 20}, {0x3fffdb, 22}, {0x3fffdc, 22}, {0x7fffe8, 23}, {0x7fffe9, 23}, {0x1fffde, 21},
    {0x7fffea, 23}, {0x3fffdd, 22}, {0x3fffde, 22}, {0xfffff0, 24}, {0x1fffdf, 21}, {0x3fffdf, 22},
    {0x7fffeb, 23}, {0x7fffec, 23}, {0x1fffe0, 21}, {0x1fffe1, 21}, {0x3fffe0, 22}, {0x1fffe2, 21},
    {0x7fffed, 23}, {0x3fffe1, 22}, {0x7fffee, 23}, {0x7fffef, 23}, {0xfffea, 20}, {0x3fffe2, 22},
    {0x3fffe3, 22}, {0x3fffe4, 22}, {0x7ffff0, 23}, {0x3fffe5, 22}, {0x3fffe6, 22}, {0x7ffff1, 23},
    {0x3ffffe0, 26}, {0x3ffffe1, 26}, {0xfffeb, 20}, {0x7fff1, 19}, {0x3fffe7, 22}, {0x7ffff2, 23},
    {0x3fffe8, 22}, {0x1ffffec, 25}, {0x3ffffe2, 26}, {0x3ffffe3, 26}, {0x3ffffe4, 26}, {0x7ffffde, 27},
    {0x7ffffdf, 27}, {0x3ffffe5, 26}, {0xfffff1, 24}, {0x1ffffed, 25}, {0x7fff2, 19}, {0x1fffe3, 21},
    {0x3ffffe6, 26}, {0x7ffffe0, 27}, {0x7ffffe1, 27}, {0x3ffffe7, 26}, {0x7ffffe2, 27}, {0xfffff2, 24},
    {0x1fffe4, 21}, {0x1fffe5, 21}, {0x3ffffe8, 26}, {0x3ffffe9, 26}, {0xffffffd, 28}, {0x7ffffe3, 27},
    {0x7ffffe4, 27}, {0x7ffffe5, 27}, {0xfffec, 20}, {0xfffff3, 24}, {0xfffed, 20}, {0x1fffe6, 21},
    {0x3fffe9, 22}, {0x1fffe7, 21}, {0x1fffe8, 21}, {0x7ffff3, 23}, {0x3fffea, 22}, {0x3fffeb, 22},
    {0x1ffffee, 25}, {0x1ffffef, 25}, {0xfffff4, 24}, {0xfffff5, 24}, {0x3ffffea, 26}, {0x7ffff4, 23},
    {0x3ffffeb, 26}, {0x7ffffe6, 27}, {0x3ffffec, 26}, {0x3ffffed, 26}, {0x7ffffe7, 27}, {0x7ffffe8, 27},
    {0x7ffffe9, 27}, {0x7ffffea, 27}, {0x7ffffeb, 27}, {0xffffffe, 28}, {0x7ffffec, 27}, {0x7ffffed, 27},
    {0x7ffffee, 27}, {0x7ffffef, 27}, {0x7fffff0, 27}, {0x3ffffee, 26}, {0x3fffffff, 30},
};

constexpr int kEndOfString = 256;

// The decoding tree: one node per code prefix, one leaf per symbol. Children index FNodes;
// 0 means no branch (the root is never a child).
class HuffmanTree {
public:
    struct Node {
        std::array<std::uint16_t, 2> Child{};
        int Symbol = -1;
    };

    HuffmanTree() {
        FNodes.emplace_back();
        for (int symbol = 0; symbol <= kEndOfString; ++symbol) Insert(symbol);
    }

    const Node& At(std::size_t node) const { return FNodes[node]; }

private:
    void Insert(int symbol) {
        const HuffmanCode code = kHuffmanCodes[symbol];
        std::size_t node = 0;
        for (int bit = code.Length - 1; bit >= 0; --bit) {
            if (FNodes[node].Symbol >= 0) Fail("TreeNode alreay occupied");
            const int branch = (code.Bits >> bit) & 1;
            if (FNodes[node].Child[branch] == 0) {
                FNodes[node].Child[branch] = static_cast<std::uint16_t>(FNodes.size());
                FNodes.emplace_back();
            }
            node = FNodes[node].Child[branch];
        }
        if (FNodes[node].Symbol >= 0 || FNodes[node].Child != std::array<std::uint16_t, 2>{}) {
            Fail("TreeNode alreay occupied");
        }
        FNodes[node].Symbol = symbol;
    }

    std::vector<Node> FNodes;
};

const HuffmanTree& Tree() {
    static const HuffmanTree tree;  // built on first use; thread-safe initialisation
    return tree;
}

std::size_t HuffmanLength(std::string_view bytes) {
    std::size_t bits = 0;
    for (const char c : bytes) bits += kHuffmanCodes[static_cast<std::uint8_t>(c)].Length;
    return (bits + 7) / 8;
}

// Reads one header block front to back; every read checks what is left.
class BlockReader {
public:
    explicit BlockReader(std::span<const std::uint8_t> block) : FBlock(block) {}

    bool AtEnd() const { return FPos == FBlock.size(); }
    std::uint8_t Peek() const {
        if (AtEnd()) Fail("HPACK: header block truncated.");
        return FBlock[FPos];
    }

    // RFC 7541 section 5.1; values that do not fit a signed 32-bit integer are refused.
    std::size_t ReadInteger(int prefixBits) {
        const std::uint32_t prefixMax = (1u << prefixBits) - 1;
        std::uint64_t value = Next() & prefixMax;
        if (value < prefixMax) return static_cast<std::size_t>(value);
        for (int shift = 0;; shift += 7) {
            const std::uint8_t byte = Next();
            value += static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
                Fail("Invalid Integer.");
            }
            if ((byte & 0x80) == 0) return static_cast<std::size_t>(value);
            // Zero continuation bytes add nothing; refuse them before the shift outgrows 32 bits.
            if (shift >= 28) Fail("Invalid Integer.");
        }
    }

    // RFC 7541 section 5.2: the bytes as they travelled, Huffman-decoded when flagged.
    std::string ReadString(std::size_t maxLength) {
        const bool huffman = (Peek() & 0x80) != 0;
        const std::size_t length = ReadInteger(7);
        if (length > maxLength) Fail("Maximum string length exceeded");
        if (length > FBlock.size() - FPos) Fail("HPACK: header block truncated.");
        const auto data = FBlock.subspan(FPos, length);
        FPos += length;
        if (huffman) return detail::HuffmanDecode(data);
        return std::string(reinterpret_cast<const char*>(data.data()), data.size());
    }

private:
    std::uint8_t Next() {
        if (AtEnd()) Fail("HPACK: header block truncated.");
        return FBlock[FPos++];
    }

    std::span<const std::uint8_t> FBlock;
    std::size_t FPos = 0;
};

enum class Indexing { Incremental, Without, Never };

// First bits and integer prefix of each literal representation (RFC 7541 section 6.2).
struct LiteralForm {
    std::uint8_t FirstBits;
    int PrefixBits;
};

LiteralForm FormOf(Indexing indexing) {
    switch (indexing) {
        case Indexing::Incremental: return {0x40, 6};
        case Indexing::Never: return {0x10, 4};
        case Indexing::Without: break;
    }
    return {0x00, 4};
}

}  // namespace

namespace detail {

void HpackEncodeInteger(std::vector<std::uint8_t>& out, std::uint8_t firstBits, int prefixBits,
                        std::uint64_t value) {
    const std::uint32_t prefixMax = (1u << prefixBits) - 1;
    if (value < prefixMax) {
        out.push_back(static_cast<std::uint8_t>(firstBits | value));
        return;
    }
    out.push_back(static_cast<std::uint8_t>(firstBits | prefixMax));
    value -= prefixMax;
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x7f)));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

std::vector<std::uint8_t> HuffmanEncode(std::string_view bytes) {
    std::vector<std::uint8_t> out;
    out.reserve(HuffmanLength(bytes));
    std::uint64_t pending = 0;  // bits not yet written, right-aligned
    int pendingBits = 0;
    for (const char c : bytes) {
        const HuffmanCode code = kHuffmanCodes[static_cast<std::uint8_t>(c)];
        pending = (pending << code.Length) | code.Bits;
        pendingBits += code.Length;
        while (pendingBits >= 8) {
            pendingBits -= 8;
            out.push_back(static_cast<std::uint8_t>(pending >> pendingBits));
        }
    }
    // Pad with the most significant bits of end-of-string, which are all ones.
    if (pendingBits > 0) {
        out.push_back(static_cast<std::uint8_t>((pending << (8 - pendingBits)) | (0xff >> pendingBits)));
    }
    return out;
}

std::string HuffmanDecode(std::span<const std::uint8_t> bytes) {
    const HuffmanTree& tree = Tree();
    std::string out;
    std::size_t node = 0;
    int bitsSinceSymbol = 0;
    bool onlyOnes = true;
    for (const std::uint8_t byte : bytes) {
        for (int bit = 7; bit >= 0; --bit) {
            const int branch = (byte >> bit) & 1;
            node = tree.At(node).Child[branch];
            if (node == 0) Fail("Invalid huffman code");
            ++bitsSinceSymbol;
            onlyOnes = onlyOnes && branch == 1;
            const int symbol = tree.At(node).Symbol;
            if (symbol < 0) continue;
            if (symbol == kEndOfString) Fail("Encountered EOS in huffman code");
            out.push_back(static_cast<char>(symbol));
            node = 0;
            bitsSinceSymbol = 0;
            onlyOnes = true;
        }
    }
    // RFC 7541 section 5.2: padding is a strict prefix of end-of-string, at most 7 bits.
    if (bitsSinceSymbol > 7) Fail("Padding exceeds 7 bits");
    if (!onlyOnes) Fail("Invalid padding");
    return out;
}

}  // namespace detail

// ---- dynamic table ------------------------------------------------------------------------

void TvynHTTP2_DynamicTable::SetMaxTableSize(std::size_t size) {
    FMaxTableSize = size;
    EvictUntilFits(0);
}

void TvynHTTP2_DynamicTable::Add(TvynHTTP2_TableEntry entry) {
    const std::size_t size = entry.Size();
    // RFC 7541 section 4.4: an entry larger than the table empties it.
    if (size > FMaxTableSize) {
        FEntries.clear();
        FUsedSize = 0;
        if (FMaxTableSize > 0) Fail("Header Field greater than MaxTableSize");
        return;
    }
    EvictUntilFits(size);
    entry.Sensitive = false;
    FEntries.push_front(std::move(entry));
    FUsedSize += size;
}

void TvynHTTP2_DynamicTable::EvictUntilFits(std::size_t room) {
    while (!FEntries.empty() && FUsedSize + room > FMaxTableSize) {
        FUsedSize -= FEntries.back().Size();
        FEntries.pop_back();
    }
}

// ---- header table -------------------------------------------------------------------------

const TvynHTTP2_TableEntry* TvynHTTP2_HeaderTable::Find(std::size_t index) const {
    if (index == 0) return nullptr;
    if (index <= StaticLength) return &kStaticTable[index - 1];
    const std::size_t dynamicIndex = index - StaticLength - 1;
    return dynamicIndex < FDynamic.Count() ? &FDynamic.Item(dynamicIndex) : nullptr;
}

TvynHTTP2_TableMatch TvynHTTP2_HeaderTable::BestMatch(std::string_view name, std::string_view value) const {
    std::size_t staticName = 0;
    for (std::size_t i = 0; i < StaticLength; ++i) {
        const TvynHTTP2_TableEntry& entry = kStaticTable[i];
        if (entry.Name != name) continue;
        if (entry.Value == value) return {i + 1, true};
        if (staticName == 0) staticName = i + 1;
    }
    std::size_t dynamicName = 0;
    for (std::size_t i = 0; i < FDynamic.Count(); ++i) {
        const TvynHTTP2_TableEntry& entry = FDynamic.Item(i);
        if (entry.Name != name) continue;
        if (entry.Value == value) return {i + StaticLength + 1, true};
        if (dynamicName == 0) dynamicName = i + StaticLength + 1;
    }
    return {staticName != 0 ? staticName : dynamicName, false};
}

// ---- encoder ------------------------------------------------------------------------------

namespace {

void EncodeString(std::vector<std::uint8_t>& out, std::string_view bytes, Th2HuffmanStrategy strategy) {
    const bool huffman = strategy == h2huAlways ||
                         (strategy == h2huIfSmaller && HuffmanLength(bytes) < bytes.size());
    if (huffman) {
        const std::vector<std::uint8_t> coded = detail::HuffmanEncode(bytes);
        detail::HpackEncodeInteger(out, 0x80, 7, coded.size());
        out.insert(out.end(), coded.begin(), coded.end());
    } else {
        detail::HpackEncodeInteger(out, 0x00, 7, bytes.size());
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
}

bool CopyIfFits(std::span<std::uint8_t> buffer, std::size_t& offset, const std::vector<std::uint8_t>& bytes) {
    if (offset > buffer.size() || bytes.size() > buffer.size() - offset) return false;
    std::copy(bytes.begin(), bytes.end(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
    offset += bytes.size();
    return true;
}

}  // namespace

void TvynHTTP2_HPACK::SetDynamicTableSize(std::size_t size) {
    if (size == FTable.MaxDynamicTableSize()) return;
    const auto wanted = static_cast<std::ptrdiff_t>(size);
    FPendingFinal = wanted;
    if (FPendingSmallest < 0 || wanted < FPendingSmallest) FPendingSmallest = wanted;
    FTable.SetMaxDynamicTableSize(size);
}

TvynHTTP2_EncodeResult TvynHTTP2_HPACK::Encode(std::span<std::uint8_t> buffer, std::size_t offset,
                                               std::span<const TvynHTTP2_TableEntry> fields) {
    TvynHTTP2_EncodeResult result;
    const std::size_t start = offset;
    std::vector<std::uint8_t> bytes;
    if (FPendingFinal >= 0) {
        // RFC 7541 section 4.2: the smallest size since the last block, then the final one,
        // so the peer evicts what we evicted.
        if (FPendingSmallest != FPendingFinal) {
            detail::HpackEncodeInteger(bytes, 0x20, 5, static_cast<std::uint64_t>(FPendingSmallest));
        }
        detail::HpackEncodeInteger(bytes, 0x20, 5, static_cast<std::uint64_t>(FPendingFinal));
        if (!CopyIfFits(buffer, offset, bytes)) return result;
        FPendingSmallest = FPendingFinal = -1;
    }
    for (const TvynHTTP2_TableEntry& field : fields) {
        TvynHTTP2_TableEntry wire{Utf8ToAnsi(field.Name), Utf8ToAnsi(field.Value), field.Sensitive};
        const TvynHTTP2_TableMatch match = FTable.BestMatch(wire.Name, wire.Value);
        bytes.clear();
        bool addToTable = false;
        if (match.Full) {
            detail::HpackEncodeInteger(bytes, 0x80, 7, match.Index);
        } else {
            addToTable = !wire.Sensitive && FTable.MaxDynamicTableSize() >= wire.Size();
            const Indexing indexing = addToTable ? Indexing::Incremental
                                      : wire.Sensitive ? Indexing::Never
                                                       : Indexing::Without;
            const LiteralForm form = FormOf(indexing);
            detail::HpackEncodeInteger(bytes, form.FirstBits, form.PrefixBits, match.Index);
            if (match.Index == 0) EncodeString(bytes, wire.Name, HuffmanStrategy);
            EncodeString(bytes, wire.Value, HuffmanStrategy);
        }
        if (!CopyIfFits(buffer, offset, bytes)) break;
        if (addToTable) FTable.Dynamic().Add(std::move(wire));
        ++result.FieldsWritten;
    }
    result.BytesUsed = offset - start;
    return result;
}

// ---- decoder ------------------------------------------------------------------------------

std::vector<TvynHTTP2_TableEntry> TvynHTTP2_HPACK::DecodeFields(std::span<const std::uint8_t> block) {
    std::vector<TvynHTTP2_TableEntry> fields;
    BlockReader reader(block);
    std::size_t listSize = 0;
    auto emit = [&](TvynHTTP2_TableEntry field) {
        if (field.Name.empty()) Fail("HPACK: field name cannot be empty.");
        listSize += field.Size();
        if (listSize > MaxHeaderListSize) Fail("HPACK: header list size exceeded.");
        field.Name = Utf8BytesToText({reinterpret_cast<const std::uint8_t*>(field.Name.data()), field.Name.size()});
        field.Value = Utf8BytesToText({reinterpret_cast<const std::uint8_t*>(field.Value.data()), field.Value.size()});
        fields.push_back(std::move(field));
    };
    auto lookup = [&](std::size_t index) -> const TvynHTTP2_TableEntry& {
        const TvynHTTP2_TableEntry* entry = FTable.Find(index);
        if (entry == nullptr) Fail("Table Header item not found.");
        return *entry;
    };
    auto literal = [&](Indexing indexing) {
        const std::size_t nameIndex = reader.ReadInteger(FormOf(indexing).PrefixBits);
        TvynHTTP2_TableEntry field;
        field.Name = nameIndex == 0 ? reader.ReadString(MaxStringLength) : lookup(nameIndex).Name;
        field.Value = reader.ReadString(MaxStringLength);
        field.Sensitive = indexing == Indexing::Never;
        if (indexing == Indexing::Incremental) FTable.Dynamic().Add(field);
        emit(std::move(field));
    };
    while (!reader.AtEnd()) {
        const std::uint8_t first = reader.Peek();
        if (first & 0x80) {
            TvynHTTP2_TableEntry field = lookup(reader.ReadInteger(7));
            field.Sensitive = false;
            emit(std::move(field));
        } else if (first & 0x40) {
            literal(Indexing::Incremental);
        } else if (first & 0x20) {
            // RFC 7541 section 4.2: size updates only at the head of a block.
            if (!fields.empty()) Fail("Table update is not allowed.");
            const std::size_t size = reader.ReadInteger(5);
            if (size > DynamicTableSizeLimit) Fail("Table size limit exceeded");
            FTable.SetMaxDynamicTableSize(size);
        } else {
            literal(first & 0x10 ? Indexing::Never : Indexing::Without);
        }
    }
    return fields;
}

void TvynHTTP2_HPACK::Decode(std::span<const std::uint8_t> bytes, std::size_t start, std::size_t end,
                             std::vector<std::string>& list) {
    list.clear();
    if (start > end || end > bytes.size()) Fail("HPACK: header block truncated.");
    for (const TvynHTTP2_TableEntry& field : DecodeFields(bytes.subspan(start, end - start))) {
        list.push_back(field.Name + "=" + field.Value);
    }
}

}  // namespace vyn
