// Test support: the data a YAML tree stands for, as ordered JSON (aliases
// expanded, plain scalars typed by the core schema, keys as their text).
// Lets tests compare documents by meaning rather than by bytes.
#pragma once

#include <nlohmann/json.hpp>

#include "yaml/yaml.h"

namespace velquora::yaml::testing {

using Model = nlohmann::ordered_json;

inline Model ScalarModel(std::string_view tag, std::string_view value) {
  if (tag == kTagNull) return nullptr;
  if (tag == kTagBool) return value[0] == 't' || value[0] == 'T';
  if (tag == kTagStr) return std::string(value);
  if (tag == kTagInt) {
    Node n;
    n.value = value;
    n.tag = kTagInt;
    if (auto i = AsInt(&n)) return *i;
    return std::string(value);
  }
  if (tag == kTagFloat) return Model("float:" + std::string(value));
  return std::string(value);
}

inline Model ToModel(const Node* n, int depth = 0) {
  n = Resolve(n);
  if (n == nullptr || depth > 64) return nullptr;
  switch (n->kind) {
    case Kind::Scalar:
      return ScalarModel(ResolvedTag(n), n->value);
    case Kind::Sequence: {
      Model out = Model::array();
      for (const Node* c : n->children) out.push_back(ToModel(c, depth + 1));
      return out;
    }
    case Kind::Mapping: {
      Model out = Model::object();
      for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
        Model k = ToModel(n->children[i], depth + 1);
        std::string key = k.is_string() ? k.get<std::string>() : k.dump();
        out[key] = ToModel(n->children[i + 1], depth + 1);
      }
      return out;
    }
    default:
      return nullptr;
  }
}

// The models of every document of a stream.
inline Model StreamModel(const Tree& t) {
  Model out = Model::array();
  for (const Node* d : t.documents()) out.push_back(ToModel(d->children.front()));
  return out;
}

}  // namespace velquora::yaml::testing
