/*
 * Builds JSON text for tests from an ordered list of keys and raw values. Calls change the list in
 * place and can be chained, and str() joins it in its current order, so member order and repeated
 * keys survive into the text.
 */
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace orvalen::testing_support {

// A JSON object built member by member, so a case can change, drop or repeat one.
class JsonObject {
 public:
  JsonObject(std::initializer_list<std::pair<std::string, std::string>> members)
      : members_(members) {}

  // Replaces the first member with this key where it stands, or adds one at the end.
  JsonObject& set(const std::string& key, std::string raw) {
    for (auto& [k, v] : members_) {
      if (k == key) {
        v = std::move(raw);
        return *this;
      }
    }
    members_.emplace_back(key, std::move(raw));
    return *this;
  }
  JsonObject& erase(const std::string& key) {
    std::erase_if(members_, [&](const auto& m) { return m.first == key; });
    return *this;
  }
  JsonObject& append(const std::string& key, std::string raw) {
    members_.emplace_back(key, std::move(raw));
    return *this;
  }
  JsonObject& move_to_end(const std::string& key) {
    for (auto it = members_.begin(); it != members_.end(); ++it) {
      if (it->first == key) {
        auto member = *it;
        members_.erase(it);
        members_.push_back(std::move(member));
        // Erasing invalidated the iterator, so the loop must stop here.
        break;
      }
    }
    return *this;
  }

  std::string str() const {
    std::string out = "{";
    for (const auto& [k, v] : members_) {
      if (out.size() > 1) out += ',';
      // Values are written raw: a string value must bring its own quotes.
      out += '"' + k + "\":" + v;
    }
    return out + "}";
  }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

}  // namespace orvalen::testing_support
