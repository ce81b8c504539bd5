// Test support: a streaming JSON handler that builds the value its events
// describe, so the reader's tests and fuzz target compare it with the
// library's parse.
#ifndef QUILLON_CORE_TESTING_JSON_BUILD_H_
#define QUILLON_CORE_TESTING_JSON_BUILD_H_

#include <cstddef>
#include <string>
#include <utility>

#include "core/base/json_stream.h"

namespace quillon::test {

class JsonBuild final : public JsonStreamHandler {
 public:
  JsonValueBuilder value{size_t{1} << 30};
  bool Open(bool array) override {
    value.Open(array);
    return true;
  }
  bool Close() override {
    value.Close();
    return true;
  }
  bool Key(std::string&& name, bool cut) override {
    value.Key(std::move(name), cut);
    return true;
  }
  bool Scalar(JsonValue&& v, bool cut) override {
    value.Scalar(std::move(v), cut);
    return true;
  }
};

}  // namespace quillon::test

#endif  // QUILLON_CORE_TESTING_JSON_BUILD_H_
