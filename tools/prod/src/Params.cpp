#include "tarnweld/prod/Params.h"

#include "tarnweld/prod/Message.h"

namespace Tarnweld {
namespace Prod {

int prod_param_set(ParamList& list, const std::string& name, const uint8_t* data, size_t length)
{
    // An empty name would be stored with a length byte of 1, which the block
    // reader rejects; accepting it here would make the next run unable to read
    // the block at all.
    if (name.empty()) {
        prod_message("param name is empty\n");
        return -1;
    }
    if (name.size() > kParamNameMax) {
        prod_message("param name %s too long\n", name.c_str());
        return -1;
    }
    if (length == 0 || length > kParamValueMax) {
        prod_message("content of %s param is wrong size\n", name.c_str());
        return -1;
    }
    for (SParam& param : list) {
        if (param.name == name) {
            param.data.assign(data, data + length);
            return 0;
        }
    }
    list.push_front(SParam{name, std::vector<uint8_t>(data, data + length)});
    return 0;
}

const SParam* prod_param_find(const ParamList& list, const std::string& name)
{
    for (const SParam& param : list) {
        if (param.name == name)
            return &param;
    }
    return nullptr;
}

int prod_param_delete(ParamList& list, const std::string& name)
{
    auto before = list.before_begin();
    for (auto it = list.begin(); it != list.end(); before = it, ++it) {
        if (it->name == name) {
            list.erase_after(before);
            return 0;
        }
    }
    prod_message("param %s not found\n", name.c_str());
    return -1;
}

}  // namespace Prod
}  // namespace Tarnweld
