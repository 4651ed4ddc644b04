// The table-driven Huffman decoder, the dynamic table's ring and the encoder's hash index
// against plain reference models (a bit-by-bit decoder, a deque, linear scans), over random
// inputs from fixed seeds.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "foundation/vynBase_Helpers.h"
#include "http2/vynHTTP2_HPACK.h"
#include "http2/vynHTTP2_Types.h"

namespace vyn {
namespace {

// ---- Huffman --------------------------------------------------------------------------------

// Decodes one bit at a time: the result, or the error text.
std::string ReferenceHuffmanDecode(const std::vector<std::uint8_t>& bytes, std::string& error) {
    static const std::map<std::pair<int, std::uint32_t>, int> codes = [] {
        std::map<std::pair<int, std::uint32_t>, int> map;
        for (int symbol = 0; symbol <= 256; ++symbol) {
            const detail::HuffmanCodeInfo code = detail::HuffmanCodeOf(symbol);
            map[{code.Length, code.Bits}] = symbol;
        }
        return map;
    }();
    std::string out;
    std::uint32_t pending = 0;
    int length = 0;
    for (const std::uint8_t byte : bytes) {
        for (int bit = 7; bit >= 0; --bit) {
            pending = pending << 1 | ((byte >> bit) & 1);
            ++length;
            const auto found = codes.find({length, pending});
            if (found == codes.end()) continue;
            if (found->second == 256) {
                error = "Encountered EOS in huffman code";
                return {};
            }
            out.push_back(static_cast<char>(found->second));
            pending = 0;
            length = 0;
        }
    }
    if (length > 7) {
        error = "Padding exceeds 7 bits";
    } else if (pending != (1u << length) - 1) {
        error = "Invalid padding";
    }
    return out;
}

// Alone, and as the value of a literal followed by indexed fields in a block (the decoder
// then reads whole words past the string's end).
void ExpectSameDecode(const std::vector<std::uint8_t>& bytes, std::mt19937& random) {
    std::string wantError;
    const std::string want = ReferenceHuffmanDecode(bytes, wantError);
    std::string gotError;
    std::string got;
    try {
        got = detail::HuffmanDecode(bytes);
    } catch (const TvynHTTP2Exception& e) {
        gotError = e.what();
    }
    ASSERT_EQ(gotError, wantError) << "input of " << bytes.size() << " bytes";
    if (wantError.empty()) {
        ASSERT_EQ(got, want);
    }

    std::vector<std::uint8_t> block{0x00, 0x01, 'x'};  // literal without indexing, name "x"
    detail::HpackEncodeInteger(block, 0x80, 7, bytes.size());
    block.insert(block.end(), bytes.begin(), bytes.end());
    const std::size_t indexed = random() % 12;
    for (std::size_t i = 0; i < indexed; ++i) block.push_back(static_cast<std::uint8_t>(0x81 + random() % 61));
    TvynHTTP2_HPACK decoder;
    gotError.clear();
    std::vector<TvynHTTP2_TableEntry> fields;
    try {
        fields = decoder.DecodeFields(block);
    } catch (const TvynHTTP2Exception& e) {
        gotError = e.what();
    }
    ASSERT_EQ(gotError, wantError) << "in a block, input of " << bytes.size() << " bytes";
    if (wantError.empty()) {
        ASSERT_EQ(fields.size(), 1 + indexed);
        ASSERT_EQ(fields[0].Value, Utf8BytesToText({reinterpret_cast<const std::uint8_t*>(want.data()), want.size()}));
    }
}

std::string RandomText(std::mt19937& random, std::size_t length) {
    // Mostly header-like text, sometimes any byte, so that long codes come up too.
    static const std::string kCommon = "abcdefghijklmnopqrstuvwxyz0123456789-_./:;=, ";
    const bool anyByte = random() % 4 == 0;
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text.push_back(anyByte ? static_cast<char>(random() & 0xff) : kCommon[random() % kCommon.size()]);
    }
    return text;
}

TEST(HpackHuffmanReference, EncodedTextDecodesLikeTheBitByBitDecoder) {
    std::mt19937 random(7541);
    for (int round = 0; round < 20000; ++round) {
        const std::string text = RandomText(random, random() % 90);
        std::vector<std::uint8_t> bytes = detail::HuffmanEncode(text);
        ASSERT_EQ(detail::HuffmanDecode(bytes), text);
        // Then damaged: a bit flipped, ones or a random byte appended, the last byte dropped.
        switch (random() % 4) {
            case 0:
                if (!bytes.empty()) bytes[random() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
                break;
            case 1: bytes.insert(bytes.end(), 1 + random() % 4, 0xff); break;
            case 2: bytes.push_back(static_cast<std::uint8_t>(random())); break;
            default:
                if (!bytes.empty()) bytes.pop_back();
                break;
        }
        ExpectSameDecode(bytes, random);
    }
}

TEST(HpackHuffmanReference, RandomBytesDecodeLikeTheBitByBitDecoder) {
    std::mt19937 random(1);
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::uint8_t> bytes(random() % 40);
        // Dense ones reach the long codes and end-of-string.
        const bool ones = random() % 2 == 0;
        for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(ones ? random() | random() | random() : random());
        ExpectSameDecode(bytes, random);
    }
}

// ---- dynamic table and best match ---------------------------------------------------------

struct TableModel {
    std::deque<TvynHTTP2_TableEntry> entries;  // newest first
    std::size_t maxSize = 4096;
    std::size_t used = 0;

    void Evict(std::size_t room) {
        while (!entries.empty() && used + room > maxSize) {
            used -= entries.back().Size();
            entries.pop_back();
        }
    }
    // An entry larger than the table empties it (RFC 7541 section 4.4).
    void Add(const TvynHTTP2_TableEntry& entry) {
        if (entry.Size() > maxSize) {
            entries.clear();
            used = 0;
            return;
        }
        Evict(entry.Size());
        entries.push_front({entry.Name, entry.Value});
        used += entry.Size();
    }
};

// The documented rule, by linear scans: the first full match, static then dynamic newest first;
// else the static name match; else the dynamic one.
TvynHTTP2_TableMatch ReferenceMatch(const TvynHTTP2_HeaderTable& table, const TableModel& model,
                                    const std::string& name, const std::string& value) {
    std::size_t staticName = 0;
    for (std::size_t index = 1; index <= TvynHTTP2_HeaderTable::StaticLength; ++index) {
        const TvynHTTP2_TableEntry& entry = *table.Find(index);
        if (entry.Name != name) continue;
        if (entry.Value == value) return {index, true};
        if (staticName == 0) staticName = index;
    }
    std::size_t dynamicName = 0;
    for (std::size_t i = 0; i < model.entries.size(); ++i) {
        const std::size_t index = TvynHTTP2_HeaderTable::StaticLength + 1 + i;
        if (model.entries[i].Name != name) continue;
        if (model.entries[i].Value == value) return {index, true};
        if (dynamicName == 0) dynamicName = index;
    }
    return {staticName != 0 ? staticName : dynamicName, false};
}

class HpackTableReference : public ::testing::TestWithParam<unsigned> {};

TEST_P(HpackTableReference, RingAndIndexAgreeWithTheModel) {
    std::mt19937 random(GetParam());
    // Few names and values, so that duplicates, shared names and static names are common.
    const std::vector<std::string> names{":authority", ":method", "accept-encoding", "cookie", "x-a", "x-b", "x-c"};
    const std::vector<std::string> values{"", "GET", "gzip, deflate", "1", "2", "a longer value of some thirty bytes",
                                          std::string(300, 'v')};
    TvynHTTP2_HeaderTable table;
    TableModel model;
    auto randomField = [&] {
        return TvynHTTP2_TableEntry{names[random() % names.size()], values[random() % values.size()]};
    };
    for (int step = 0; step < 4000; ++step) {
        const unsigned op = random() % 20;
        if (op == 0) {
            // Mostly within the usual sizes, now and then 0 or large enough for many entries.
            const std::size_t size = random() % 8 == 0 ? (random() % 2) * 20000 : random() % 1200;
            table.SetMaxDynamicTableSize(size);
            model.maxSize = size;
            model.Evict(0);
        } else if (op < 12) {
            const TvynHTTP2_TableEntry field = randomField();
            table.Dynamic().Add(field);
            model.Add(field);
        } else {
            const TvynHTTP2_TableEntry field = randomField();
            const TvynHTTP2_TableMatch want = ReferenceMatch(table, model, field.Name, field.Value);
            const TvynHTTP2_TableMatch got = table.BestMatch(field.Name, field.Value);
            ASSERT_EQ(got.Index, want.Index) << "step " << step << ": " << field.Name << " " << field.Value;
            ASSERT_EQ(got.Full, want.Full) << "step " << step;
        }
        ASSERT_EQ(table.DynamicTableLength(), model.entries.size()) << "step " << step;
        ASSERT_EQ(table.UsedDynamicTableSize(), model.used) << "step " << step;
        for (std::size_t i = 0; i < model.entries.size(); ++i) {
            ASSERT_EQ(*table.Find(TvynHTTP2_HeaderTable::StaticLength + 1 + i), model.entries[i]) << "step " << step;
        }
        ASSERT_EQ(table.Find(TvynHTTP2_HeaderTable::StaticLength + 1 + model.entries.size()), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, HpackTableReference, ::testing::Values(1u, 2u, 3u, 4u));

// A table that was decoded into before its first lookup (the index is then built from what
// it holds) and one filled through the encoder match the same way.
TEST(HpackTableReference, EncoderAndDecoderTablesStayInStep) {
    std::mt19937 random(99);
    TvynHTTP2_HPACK encoder;
    TvynHTTP2_HPACK decoder;
    for (int block = 0; block < 300; ++block) {
        std::vector<TvynHTTP2_TableEntry> fields;
        for (int i = random() % 6; i >= 0; --i) {
            fields.push_back({"x-" + std::to_string(random() % 12), std::to_string(random() % 5)});
        }
        std::vector<std::uint8_t> buffer(4096);
        const TvynHTTP2_EncodeResult result = encoder.Encode(buffer, 0, fields);
        ASSERT_EQ(result.FieldsWritten, fields.size());
        buffer.resize(result.BytesUsed);
        ASSERT_EQ(decoder.DecodeFields(buffer), fields);
        for (const TvynHTTP2_TableEntry& field : fields) {
            const TvynHTTP2_TableMatch a = encoder.Table().BestMatch(field.Name, field.Value);
            const TvynHTTP2_TableMatch b = decoder.Table().BestMatch(field.Name, field.Value);
            ASSERT_EQ(a.Index, b.Index);
            ASSERT_EQ(a.Full, b.Full);
        }
    }
}

}  // namespace
}  // namespace vyn
