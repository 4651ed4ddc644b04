/*
 * Parses JSON text into TvynJSON containers of TvynObjectJSON nodes and writes them back out. Read
 * picks object or array from the first character, then TvynJSONReader descends recursively through
 * Object, Array and Value, appending nodes through the private Add, which it reaches as a friend.
 * Scalars and strings are stored as their raw source text, and a nested object or array lives in a
 * container that a node creates on first use of JSONObject. The AddPair family replaces the first
 * member of a name or appends one, and GetText rebuilds the text, with WrittenValue choosing the
 * form of each node's value.
 */
#include "foundation/vynJSON.h"

#include <charconv>
#include <cstdio>

#include "foundation/vynBase_Helpers.h"

namespace vyn {

// ---- reading --------------------------------------------------------------------------------

// Reads one text; each Parse... returns false where the text stops making sense.
class TvynJSONReader {
public:
    explicit TvynJSONReader(std::string_view text) : FText(text) {}

    // Commas are taken when present but never required, so {"a":1 "b":2} and a trailing comma both
    // read; at the end of the text Peek yields '\0', which fails the name test and ends the loop.
    bool Object(TvynJSON& c) {
        SkipBlanks();
        if (!Take('{') || !Enter()) return false;
        for (;;) {
            SkipBlanks();
            if (Take('}')) return Leave();
            std::string name;
            if (Peek() != '"' || !String(name)) return false;
            SkipBlanks();
            if (!Take(':')) return false;
            SkipBlanks();
            if (!Value(c, std::move(name))) return false;
            SkipBlanks();
            Take(',');
        }
    }

    // The same loop as Object without names, so every item gets an empty name.
    bool Array(TvynJSON& c) {
        SkipBlanks();
        if (!Take('[') || !Enter()) return false;
        for (;;) {
            SkipBlanks();
            if (Take(']')) return Leave();
            if (!Value(c, {})) return false;
            SkipBlanks();
            Take(',');
        }
    }

private:
    // Deep nesting ends the reading instead of the stack.
    static constexpr int kMaxDepth = 256;

    char Peek() const { return FPos < FText.size() ? FText[FPos] : '\0'; }
    // The bounds test stops Take('\0') from succeeding past the end, where Peek also reports '\0'.
    bool Take(char c) {
        if (Peek() != c || FPos >= FText.size()) return false;
        ++FPos;
        return true;
    }
    // Objects and arrays share one depth count, so the 257th open bracket on a path fails the
    // read.
    bool Enter() { return ++FDepth <= kMaxDepth; }
    bool Leave() {
        --FDepth;
        return true;
    }

    // Besides JSON whitespace, a '#' starts a comment running to the end of its line, or to the
    // end of the text when no newline follows.
    void SkipBlanks() {
        while (FPos < FText.size()) {
            const char c = FText[FPos];
            if (c == 9 || c == 10 || c == 12 || c == 13 || c == 32) {
                ++FPos;
            } else if (c == '#') {
                const std::size_t end = FText.find('\n', FPos);
                FPos = end == std::string_view::npos ? FText.size() : end + 1;
            } else {
                return;
            }
        }
    }

    // The raw text between the quotes; a backslash takes the next character (\u four more).
    bool String(std::string& out) {
        // Called with FPos on the opening quote. Escapes are skipped, not decoded, so the source
        // "a\"b" is stored as the four characters a\"b; an escape that jumps past the end ends the
        // loop and fails the read.
        const std::size_t start = ++FPos;
        while (FPos < FText.size()) {
            const char c = FText[FPos];
            if (c == '"') {
                out.assign(FText.substr(start, FPos - start));
                ++FPos;
                return true;
            }
            FPos += c != '\\' ? 1 : (FPos + 1 < FText.size() && FText[FPos + 1] == 'u' ? 6 : 2);
        }
        return false;
    }

    bool Digits() {
        const std::size_t start = FPos;
        while (FPos < FText.size() && FText[FPos] >= '0' && FText[FPos] <= '9') ++FPos;
        return FPos > start;
    }

    // Accepts an optional sign, '+' included, then digits, an optional fraction that needs digits,
    // and an optional exponent; "-1.5e+3" is kept as text, while "1." and ".5" fail.
    bool Number(std::string& out) {
        const std::size_t start = FPos;
        if (Peek() == '+' || Peek() == '-') ++FPos;
        if (!Digits()) return false;
        if (Take('.') && !Digits()) return false;
        if (Peek() == 'e' || Peek() == 'E') {
            ++FPos;
            if (Peek() == '+' || Peek() == '-') ++FPos;
            if (!Digits()) return false;
        }
        out.assign(FText.substr(start, FPos - start));
        return true;
    }

    // ORing each source character with 0x20 folds ASCII upper case onto the lower-case word, so
    // "TRUE" and "True" match; Value then stores the lower-case form. Characters right after the
    // word are not checked here.
    bool Literal(std::string_view word) {
        if (FText.size() - FPos < word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            const char c = FText[FPos + i];
            if ((c | 0x20) != word[i]) return false;
        }
        FPos += word.size();
        return true;
    }

    // Dispatches on the first character; anything that is not a string, literal or container goes
    // to Number, which rejects it.
    bool Value(TvynJSON& c, std::string name) {
        std::string text;
        switch (Peek()) {
        case '"':
            if (!String(text)) return false;
            c.Add(name, vynJSONString, std::move(text));
            return true;
        case 't':
        case 'T':
            if (!Literal("true")) return false;
            c.Add(name, vynJSONBoolean, "true");
            return true;
        case 'f':
        case 'F':
            if (!Literal("false")) return false;
            c.Add(name, vynJSONBoolean, "false");
            return true;
        case 'n':
        case 'N':
            if (!Literal("null")) return false;
            c.Add(name, vynJSONNull, "null");
            return true;
        case '{': {
            // The node is appended before its contents are read, so a failure inside keeps the
            // partly read container in the tree.
            auto node = c.Add(name, vynJSONObject, {});
            return Object(*node->JSONObject());
        }
        case '[': {
            // JSONObject keeps a list node's type; IsArray makes the nested container write
            // brackets and no names.
            auto node = c.Add(name, vynJSONList, {});
            IvynJSON nested = node->JSONObject();
            nested->IsArray = true;
            return Array(*nested);
        }
        default:
            if (!Number(text)) return false;
            c.Add(name, vynJSONNumber, std::move(text));
            return true;
        }
    }

    std::string_view FText;
    std::size_t FPos = 0;
    int FDepth = 0;
};

// The reader's result is dropped. The array test looks at the very first character, before any
// blanks are skipped.
void TvynJSON::Read(std::string_view text) {
    Clear();
    IsArray = !text.empty() && text[0] == '[';
    TvynJSONReader reader(text);
    if (IsArray) {
        reader.Array(*this);
    } else {
        reader.Object(*this);
    }
}

// ---- nodes ----------------------------------------------------------------------------------

IvynJSON TvynObjectJSON::JSONObject() {
    // Made lazily; calling this on a string or number node turns it into an object node, after
    // which Value returns the container's text instead of the stored scalar.
    if (!FObject) {
        FObject = std::make_shared<TvynJSON>();
        if (JSONType != vynJSONList) JSONType = vynJSONObject;
    }
    return FObject;
}

std::string TvynObjectJSON::Value() const {
    if (JSONType == vynJSONObject && FObject) return FObject->GetText();
    // Copying the container copies only its node pointers, so forcing IsArray on the copy leaves
    // the shared container as it is; an AddArray read from {"a":1} thus writes [1].
    if (JSONType == vynJSONList && FObject) {
        TvynJSON copy = *FObject;
        copy.IsArray = true;
        return copy.GetText();
    }
    return FValue;
}

// Reads the nested container only when it exists and never creates it, giving 0 or null otherwise.
int TvynObjectJSON::Count() const { return FObject ? FObject->Count() : 0; }

IvynObjectJSON TvynObjectJSON::Node(std::string_view name) const { return FObject ? FObject->GetNode(name) : nullptr; }

IvynObjectJSON TvynObjectJSON::Item(int index) const { return FObject ? FObject->GetItem(index) : nullptr; }

// ---- containers -----------------------------------------------------------------------------

IvynObjectJSON TvynJSON::GetNode(std::string_view name) const {
    // Linear scan with an exact, case-sensitive comparison; the first match wins, since Add never
    // checks for duplicates.
    for (const auto& node : FData)
        if (node->Name == name) return node;
    return nullptr;
}

IvynObjectJSON TvynJSON::GetItem(int index) const {
    // Negative and past-the-end indexes both give null.
    return index >= 0 && index < Count() ? FData[static_cast<std::size_t>(index)] : nullptr;
}

void TvynJSON::SetNode(std::string_view name, std::string value) {
    // Nothing happens when the member is missing; only the scalar text changes, so a node holding
    // a container still reports the container's text.
    if (auto node = GetNode(name)) node->SetValue(std::move(value));
}

void TvynJSON::SetItem(int index, std::string value) {
    if (auto node = GetItem(index)) node->SetValue(std::move(value));
}

IvynObjectJSON TvynJSON::Add(std::string_view name, TvynJSONtype type, std::string value) {
    auto node = std::make_shared<TvynObjectJSON>();
    node->Name = std::string(name);
    node->JSONType = type;
    node->SetValue(std::move(value));
    FData.push_back(node);
    return node;
}

namespace {

// The member of that name with its value replaced, or null when there is none.
IvynObjectJSON Replace(const TvynJSON& c, std::string_view name, std::string value) {
    // Only the text changes; the node keeps its JSONType, so the writer formats the new text by
    // the old type.
    auto node = c.GetNode(name);
    if (node) node->SetValue(std::move(value));
    return node;
}

}  // namespace

IvynObjectJSON TvynJSON::AddPair(std::string_view name, std::string_view value) {
    // With EscapeStrings the lookup uses the escaped name, so a member read from source text is
    // found only when its name was written in that escaped form.
    const std::string v = EscapeStrings ? EscapeJSONString(value) : std::string(value);
    const std::string n = EscapeStrings ? EscapeJSONString(name) : std::string(name);
    auto node = Replace(*this, n, v);
    if (!node) node = Add(n, vynJSONString, v);
    // Text that opens an object or array goes out as raw JSON.
    node->Quoted = v.empty() || (v[0] != '{' && v[0] != '[');
    return node;
}

IvynObjectJSON TvynJSON::AddPair(std::string_view name, bool value) {
    const std::string v = value ? "true" : "false";
    if (auto node = Replace(*this, name, v)) return node;
    return Add(name, vynJSONBoolean, v);
}

IvynObjectJSON TvynJSON::AddPair(std::string_view name, std::int64_t value) {
    const std::string v = std::to_string(value);
    if (auto node = Replace(*this, name, v)) return node;
    return Add(name, vynJSONNumber, v);
}

IvynObjectJSON TvynJSON::AddPair(std::string_view name, double value) {
    char buf[32];
    // to_chars without a format gives the shortest text that reads back to the same double, e.g.
    // 0.1 gives "0.1" and 1e21 gives "1e+21".
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    const std::string v(buf, r.ptr);
    if (auto node = Replace(*this, name, v)) return node;
    return Add(name, vynJSONNumber, v);
}

IvynObjectJSON TvynJSON::AddPair(std::string_view name) {
    // A new member writes "null" from its type alone; an existing one keeps its type and gets
    // empty text.
    if (auto node = Replace(*this, name, {})) return node;
    return Add(name, vynJSONNull, {});
}

IvynObjectJSON TvynJSON::AddObject(std::string_view name, std::string_view json) {
    // An existing member of that name is reused whatever its type; Read clears its container
    // first, and the container's IsArray follows the first character of json.
    auto node = GetNode(name);
    if (!node) node = Add(name, vynJSONObject, {});
    node->JSONObject()->Read(json);
    return node;
}

IvynObjectJSON TvynJSON::AddArray(std::string_view name, std::string_view json) {
    auto node = GetNode(name);
    // For a list node, Value forces brackets on output even when json starts with '{'.
    if (!node) node = Add(name, vynJSONList, {});
    node->JSONObject()->Read(json);
    return node;
}

// ---- writing --------------------------------------------------------------------------------

namespace {

std::string WrittenValue(TvynObjectJSON& node) {
    switch (node.JSONType) {
    case vynJSONString: {
        const std::string v = node.Value();
        // A string is quoted unless Quoted is off or the text already starts with '"'; escapes
        // kept from reading are written back unchanged.
        return !node.Quoted || (!v.empty() && v[0] == '"') ? v : "\"" + v + "\"";
    }
    // A decimal comma becomes a point, e.g. "1,5" is written as 1.5.
    case vynJSONNumber: return ReplaceAllText(node.Value(), ",", ".");
    case vynJSONNull: return "null";
    case vynJSONObject:
    case vynJSONList: return node.Value();
    default: return node.Value();
    }
}

}  // namespace

std::string TvynJSON::GetText() const {
    if (FData.empty()) return IsArray ? "[]" : "{}";
    std::string out(1, IsArray ? '[' : '{');
    for (std::size_t i = 0; i < FData.size(); ++i) {
        // Names are written as stored, without escaping.
        if (!IsArray) out += "\"" + FData[i]->Name + "\":";
        out += WrittenValue(*FData[i]);
        // No comma is added after a value whose text already ends with one.
        if (i + 1 < FData.size() && out.back() != ',') out += ',';
    }
    out += IsArray ? ']' : '}';
    return out;
}

std::string EscapeJSONString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char16_t unit : Utf8ToUtf16(text)) {
        switch (unit) {
        case 8: out += "\\b"; break;
        case 9: out += "\\t"; break;
        case 10: out += "\\n"; break;
        case 12: out += "\\f"; break;
        case 13: out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '/': out += "\\/"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (unit < 32 || unit > 127) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(unit));
                out += buf;
            } else {
                out += static_cast<char>(unit);
            }
        }
    }
    return out;
}

}  // namespace vyn
