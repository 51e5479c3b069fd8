#pragma once

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <string>
#include <vector>

namespace Tarnweld {
namespace Prod {

constexpr size_t kParamNameMax = 16;
constexpr size_t kParamValueMax = 0x8000;

struct SParam {
    std::string name;
    std::vector<uint8_t> data;
};

// Newest first; replacing a value keeps the entry where it is.
using ParamList = std::forward_list<SParam>;

// Returns 0, or -1 after reporting a bad name or value size.
int prod_param_set(ParamList& list, const std::string& name, const uint8_t* data, size_t length);

const SParam* prod_param_find(const ParamList& list, const std::string& name);

// Returns 0, or -1 after reporting an unknown name.
int prod_param_delete(ParamList& list, const std::string& name);

}  // namespace Prod
}  // namespace Tarnweld
