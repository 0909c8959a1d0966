#include "files/base_file.h"

namespace zev {

int BaseFile::mapIOError(int error) {
    switch (error) {
    case 5001:
        return 3021;
    case 5002:
        return 3020;
    case 5003:
        return 3036;
    case 5008:
        return 3071;
    case 5009:
        return 3060;
    case 5024:
        return 3074;
    case 5027:
        return 3045;
    case 5029:
        return 3053;
    case 5030:
        return 3028;
    case 5031:
        return 3033;
    case 5032:
        return 3056;
    case 5033:
        return 3062;
    case 5040:
    case 5041:
    case 5042:
    case 5043:
    case 5044:
        return 3111;
    default:
        return error;
    }
}

} // namespace zev
