// Test support: the same data model as model.h, built from libyaml's parse
// of a text, as an independent oracle for our parser and editor output.
#pragma once

#include <yaml.h>

#include <map>
#include <optional>
#include <string>

#include "yaml/testing/model.h"

namespace velquora::yaml::testing {

// Walks libyaml's event stream by recursive descent: Run handles the documents and Node builds one
// value, calling itself for children. Plain scalars are typed with ResolvePlain and ScalarModel,
// the same functions our side uses, so a comparison checks structure and scalar text but not the
// typing rules.
class LibyamlModel {
 public:
  // nullopt when libyaml rejects the text.
  static std::optional<Model> Parse(const std::string& text) {
    LibyamlModel m;
    return m.Run(text);
  }

 private:
  std::optional<Model> Run(const std::string& text) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    // libyaml keeps a pointer to these bytes instead of copying them, so the text must stay alive
    // until the parser is deleted.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    Model docs = Model::array();
    bool ok = true;
    for (;;) {
      yaml_event_t ev;
      if (!yaml_parser_parse(&parser, &ev)) {
        ok = false;
        break;
      }
      yaml_event_type_t type = ev.type;
      if (type == YAML_STREAM_END_EVENT) {
        yaml_event_delete(&ev);
        break;
      }
      if (type == YAML_DOCUMENT_START_EVENT) {
        // Anchors are valid within one document; an alias to an anchor of an earlier document must
        // fail.
        anchors_.clear();
        yaml_event_delete(&ev);
        // The event after a document start opens its root node; for an empty document libyaml
        // sends an empty scalar.
        yaml_event_t first;
        if (!yaml_parser_parse(&parser, &first)) {
          ok = false;
          break;
        }
        auto node = Node(&parser, first);
        if (!node) {
          ok = false;
          break;
        }
        docs.push_back(*node);
        continue;
      }
      // Stream start and document end arrive here and carry no data for the model.
      yaml_event_delete(&ev);
    }
    yaml_parser_delete(&parser);
    if (!ok) return std::nullopt;
    return docs;
  }

  // Builds the node that starts with `ev` (which this call deletes).
  std::optional<Model> Node(yaml_parser_t* p, yaml_event_t& ev) {
    std::optional<Model> out;
    std::string anchor;
    switch (ev.type) {
      case YAML_ALIAS_EVENT: {
        auto it = anchors_.find(reinterpret_cast<const char*>(ev.data.alias.anchor));
        // An unknown anchor leaves the result empty, which each caller passes up until the whole
        // text is rejected.
        if (it != anchors_.end()) out = it->second;
        yaml_event_delete(&ev);
        return out;
      }
      case YAML_SCALAR_EVENT: {
        // The length is passed explicitly because a scalar may contain NUL bytes.
        std::string value(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        std::string tag = ev.data.scalar.tag ? reinterpret_cast<const char*>(ev.data.scalar.tag) : "";
        if (ev.data.scalar.anchor) anchor = reinterpret_cast<const char*>(ev.data.scalar.anchor);
        std::string_view resolved;
        if (tag.empty()) {
          // Only plain style is open to typing: 12 becomes an int, while '12' stays a string.
          resolved = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE ? ResolvePlain(value) : kTagStr;
        } else if (tag == "!") {
          resolved = kTagStr;
        } else {
          resolved = tag;
        }
        out = ScalarModel(resolved, value);
        yaml_event_delete(&ev);
        break;
      }
      case YAML_SEQUENCE_START_EVENT: {
        if (ev.data.sequence_start.anchor)
          anchor = reinterpret_cast<const char*>(ev.data.sequence_start.anchor);
        // The anchor was copied into a std::string first, because deleting the event frees its
        // buffers.
        yaml_event_delete(&ev);
        Model arr = Model::array();
        for (;;) {
          yaml_event_t c;
          if (!yaml_parser_parse(p, &c)) return std::nullopt;
          if (c.type == YAML_SEQUENCE_END_EVENT) {
            yaml_event_delete(&c);
            break;
          }
          auto item = Node(p, c);
          if (!item) return std::nullopt;
          arr.push_back(*item);
        }
        out = arr;
        break;
      }
      case YAML_MAPPING_START_EVENT: {
        if (ev.data.mapping_start.anchor)
          anchor = reinterpret_cast<const char*>(ev.data.mapping_start.anchor);
        yaml_event_delete(&ev);
        Model obj = Model::object();
        for (;;) {
          yaml_event_t k;
          if (!yaml_parser_parse(p, &k)) return std::nullopt;
          if (k.type == YAML_MAPPING_END_EVENT) {
            yaml_event_delete(&k);
            break;
          }
          auto key = Node(p, k);
          if (!key) return std::nullopt;
          yaml_event_t v;
          if (!yaml_parser_parse(p, &v)) return std::nullopt;
          auto val = Node(p, v);
          if (!val) return std::nullopt;
          // Keys that are not strings use their JSON text, as in ToModel, so 1 becomes "1". A
          // repeated key overwrites the earlier value but keeps its place.
          obj[key->is_string() ? key->get<std::string>() : key->dump()] = *val;
        }
        out = obj;
        break;
      }
      default:
        yaml_event_delete(&ev);
        return std::nullopt;
    }
    // Registered once the node is complete, so an alias inside its own anchored node does not find
    // it. Reusing a name replaces the earlier value for later aliases.
    if (out && !anchor.empty()) anchors_[anchor] = *out;
    return out;
  }

  std::map<std::string, Model> anchors_;
};

}  // namespace velquora::yaml::testing
