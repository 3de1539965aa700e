#include "router/RAddress.h"

namespace mrs {

uint32_t parseAddressField(std::string_view field)
{
    size_t i = 0;
    while (i < field.size() && (field[i] == ' ' || field[i] == '\t' || field[i] == '\n' || field[i] == '\r' ||
                                field[i] == '\v' || field[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
        negative = field[i] == '-';
        ++i;
    }
    if (i >= field.size() || field[i] < '0' || field[i] > '9')
        return 0;
    uint64_t value = 0;
    bool overflow = false;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(field[i] - '0');
        if (value > 0xFFFFFFFFull) {
            overflow = true;
            value = 0xFFFFFFFFull;
        }
    }
    if (overflow)
        return 0xFFFFFFFFu;
    const auto v = static_cast<uint32_t>(value);
    return negative ? static_cast<uint32_t>(0u - v) : v;
}

RAddress::RAddress(std::string_view text)
{
    uint32_t* fields[3] = {&nodeID, &routerID, &handlerID};
    for (uint32_t* field : fields) {
        std::string_view part;
        const size_t colon = text.find(':');
        if (colon == std::string_view::npos) {
            part = text;
            text = std::string_view();
        } else {
            part = text.substr(0, colon);
            text.remove_prefix(colon + 1);
        }
        if (!part.empty())
            *field = parseAddressField(part);
    }
}

std::string RAddress::toString() const
{
    return std::to_string(nodeID) + ":" + std::to_string(routerID) + ":" + std::to_string(handlerID);
}

}  // namespace mrs
