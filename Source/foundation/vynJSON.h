// A small JSON document model: a lenient reader (comments, optional commas, scalars kept as the
// text they were written as, strings never unescaped), lookups by name and index, adding
// operations, and a writer.
//
// A document is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vyn {

enum TvynJSONtype {
    vynJSONUndefined,
    vynJSONObject,
    vynJSONList,
    vynJSONString,
    vynJSONNumber,
    vynJSONBoolean,
    vynJSONNull
};

class TvynJSON;
class TvynObjectJSON;
using IvynJSON = std::shared_ptr<TvynJSON>;
using IvynObjectJSON = std::shared_ptr<TvynObjectJSON>;

// One member of an object or item of an array.
class TvynObjectJSON {
public:
    std::string Name;  // as written in the source, without quotes; empty for array items
    TvynJSONtype JSONType = vynJSONUndefined;
    bool Quoted = true;  // the writer puts a string value in quotes

    // The scalar as text; for an object or array, the nested container's text.
    std::string Value() const;
    void SetValue(std::string value) { FValue = std::move(value); }
    // The nested container, made on first access; making it turns a node that is not an
    // array into an object.
    IvynJSON JSONObject();
    bool HasJSONObject() const { return FObject != nullptr; }

    int Count() const;
    IvynObjectJSON Node(std::string_view name) const;
    IvynObjectJSON Item(int index) const;

private:
    std::string FValue;
    IvynJSON FObject;
};

class TvynJSON {
public:
    bool IsArray = false;
    // Escape names and string values given to the adding operations.
    bool EscapeStrings = false;

    // Clears and reads the text. Malformed text stops the reading where it fails; what was read
    // before stays. Nothing is reported.
    void Read(std::string_view text);
    void Clear() { FData.clear(); }

    int Count() const { return static_cast<int>(FData.size()); }
    const std::vector<IvynObjectJSON>& Nodes() const { return FData; }
    // The first member with exactly this name, or null.
    IvynObjectJSON GetNode(std::string_view name) const;
    // The node at `index`, or null.
    IvynObjectJSON GetItem(int index) const;
    // Replace the scalar value of the first member of that name / the node at that position.
    void SetNode(std::string_view name, std::string value);
    void SetItem(int index, std::string value);

    // Each replaces the value of an existing member of that name, else adds one.
    IvynObjectJSON AddPair(std::string_view name, std::string_view value);
    IvynObjectJSON AddPair(std::string_view name, const char* value) { return AddPair(name, std::string_view(value)); }
    IvynObjectJSON AddPair(std::string_view name, bool value);
    IvynObjectJSON AddPair(std::string_view name, int value) { return AddPair(name, std::int64_t{value}); }
    IvynObjectJSON AddPair(std::string_view name, std::int64_t value);
    IvynObjectJSON AddPair(std::string_view name, double value);
    IvynObjectJSON AddPair(std::string_view name);  // null
    // A member whose nested container is read from the JSON text.
    IvynObjectJSON AddObject(std::string_view name, std::string_view json);
    IvynObjectJSON AddArray(std::string_view name, std::string_view json);

    std::string GetText() const;
    std::string Text() const { return GetText(); }

private:
    friend class TvynJSONReader;
    IvynObjectJSON Add(std::string_view name, TvynJSONtype type, std::string value);

    std::vector<IvynObjectJSON> FData;
};

// JSON string escaping: \b \t \n \f \r, other codes below 32 and every code above 127 as \uXXXX
// (UTF-16 code units), and a backslash before ", / and \.
std::string EscapeJSONString(std::string_view text);

}  // namespace vyn
