#include "misc/util/State.h"

#include "misc/util/static_init.h"

const char* combineOpName(int op)
{
    switch (op) {
    case CombineAnd:
        return "and";
    case CombineOr:
        return "or";
    case CombineMin:
        return "min";
    case CombineMax:
        return "max";
    case CombineSum:
        return "sum";
    default:
        return "unhandled-op";
    }
}

StateConstant<bool> stateConstFalse ZV_STATIC_INIT(zvinit::kStates)(false, "const false");
StateConstant<bool> stateConstTrue ZV_STATIC_INIT(zvinit::kStates)(true, "const true");
