// YAML 1.2 reading: the exact parser and the read-side helpers on its tree.
//
// Owns: turning YAML text into a Tree (node.h) that keeps the byte span of
// every node, and interpreting scalars with the YAML 1.2 core schema.
// Called by: the core configuration rewrite (through the editor), the core
// supervisor and the stand-in core (reading configuration files).
// Never: throws, touches files, or resolves anything outside the text given.
//
// Reading a configuration:
//   auto tree = yaml::Parse(text);
//   if (!tree) return Fail(tree.error());       // text names line and column
//   const yaml::Node* root = tree->root();
//   if (!yaml::IsMapping(root)) ...
//   auto port = yaml::GetInt(root, "mixed-port");            // std::optional
//   for (const yaml::Node* p : yaml::Items(yaml::Get(root, "proxies"))) ...
//
// All helpers accept nullptr and follow aliases, so chains of lookups need no
// checks in between. Get() also looks through "<<" merge keys, as proxy
// configurations commonly use them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "yaml/node.h"

namespace velquora::yaml {

// Parses a whole stream. Errors read "yaml: 第 L 行第 C 列: <reason>" with
// 1-based line and column.
base::Result<Tree> Parse(std::string_view text);

// Core-schema tags, for comparing with ResolvedTag().
inline constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
inline constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
inline constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
inline constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
inline constexpr std::string_view kTagSeq = "tag:yaml.org,2002:seq";
inline constexpr std::string_view kTagMap = "tag:yaml.org,2002:map";

// The alias's target, or the node itself.
const Node* Resolve(const Node* n);

bool IsMapping(const Node* n);
bool IsSequence(const Node* n);
bool IsScalar(const Node* n);
// A missing node, or a scalar that resolves to null ("", "~", "null").
bool IsNull(const Node* n);

// The node's tag after YAML 1.2 core-schema resolution: an explicit tag as
// written ("!" means str for scalars), otherwise null/bool/int/float/str for
// plain scalars, str for quoted and block scalars, seq and map for
// collections.
std::string ResolvedTag(const Node* n);

// Core-schema resolution of a plain scalar's text.
std::string_view ResolvePlain(std::string_view text);

// Mapping lookup by exact key text; the first match wins, then "<<" merges
// in order. nullptr when absent or when `map` is not a mapping.
const Node* Get(const Node* map, std::string_view key);

// Sequence items (aliases not resolved); empty for anything else.
std::span<Node* const> Items(const Node* seq);

// Mapping entries in order, as (key, value) pairs, merges not expanded.
std::vector<std::pair<const Node*, const Node*>> Entries(const Node* map);

// Scalar text of any non-null scalar; nullopt for null, collections, missing.
std::optional<std::string> AsString(const Node* n);
// Integer (decimal, 0x, 0o, with sign) of a scalar that resolves to int.
std::optional<int64_t> AsInt(const Node* n);
// true/false of a scalar that resolves to bool.
std::optional<bool> AsBool(const Node* n);
// Float or integer scalars as double (".inf", ".nan" included).
std::optional<double> AsDouble(const Node* n);
// Items of a sequence of scalars as strings; nullopt when not such a list.
std::optional<std::vector<std::string>> AsStrings(const Node* n);

// Shorthands: Get then As.
std::optional<std::string> GetString(const Node* map, std::string_view key);
std::optional<int64_t> GetInt(const Node* map, std::string_view key);
std::optional<bool> GetBool(const Node* map, std::string_view key);

}  // namespace velquora::yaml
