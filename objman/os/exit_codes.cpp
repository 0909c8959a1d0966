// Process exit codes: the user and system exit codes and the mapping of a
// program's final result to an 8-bit exit code by the standard table.
#include <cstdio>

#include "kom_log.h"
#include "kos_config.h"
#include "kos_services.h"

namespace {

int userCode = 0;
int systemCode = 0;

struct ExitRange {
    int low;
    int high;
    int exitCode;
};

// Rows in order; the first row holding the result wins, so the single codes
// come before the ranges that contain them.
constexpr ExitRange StandardExitTable[] = {
    {0, 0, 0},           {8510, 8510, 1},     {8514, 8514, 2},     {8723, 8723, 3},
    {8511, 8511, 4},     {3404, 3404, 5},     {3413, 3413, 6},     {8525, 8525, 7},
    {4, 1299, 105},      {1300, 1349, 106},   {1400, 1448, 107},   {1700, 1799, 108},
    {4500, 4999, 109},   {8000, 8255, 110},   {8600, 8799, 111},   {3400, 3499, 112},
    {5700, 5799, 112},   {5900, 5999, 112},   {8800, 8899, 112},   {33500, 33599, 112},
    {3000, 3199, 113},   {1500, 1599, 114},   {5000, 5099, 114},   {5100, 5299, 114},
    {5300, 5399, 114},   {15000, 15099, 114}, {15500, 15599, 114}, {16000, 16999, 115},
    {3200, 3399, 116},   {34000, 34999, 116}, {35000, 35999, 116}, {10000, 10499, 117},
    {30000, 30999, 117}, {31000, 31499, 117}, {31500, 31999, 117}, {32000, 32499, 117},
    {32500, 32999, 117}, {7000, 7999, 118},   {6000, 6999, 119},   {4000, 4999, 120},
    {5500, 5599, 121},   {11000, 11999, 122}, {14000, 14499, 123}, {14500, 14999, 123},
    {9000, 9999, 124},   {8256, 8499, 125},   {8500, 8599, 126},   {-120, -101, 127},
    {1600, 1699, 127},   {3500, 3599, 127},   {12000, 12999, 127},
};
constexpr int UnlistedExitCode = 63;

int lookUpStandardExitCode(int result) {
    for (const ExitRange& row : StandardExitTable)
        if (row.low <= result && result <= row.high) return row.exitCode;
    return UnlistedExitCode;
}

bool standardExitValues() {
    return getIniBooleanParam("FaultHandling", "StandardExitValues", false);
}

// [FaultHandling] CustomExitValue<result>: -1 when absent or out of range.
int customExitValue(int result) {
    char key[48];
    std::snprintf(key, sizeof key, "CustomExitValue%d", result);
    int value = getIniFileIntegerParam(getIniFileName(), "FaultHandling", key, -1, false, INT32_MIN,
                                       INT32_MAX);
    if (value != -1 && (value < 32 || value > 63)) {
        komInfo("[FaultHandling]/CustomExitValue%d return value %d outside valid range 32..63 "
                "incl.",
                result, value);
        value = -1;
    }
    return value;
}

int exchange(int& value, bool set, int& code) {
    int old = value;
    if (set)
        value = code;
    else
        code = value;
    return old;
}

} // namespace

KOS_EXTERN_C int userExitCode(bool set, int& code) {
    return exchange(userCode, set, code);
}

KOS_EXTERN_C int systemExitCode(bool set, int& code) {
    return exchange(systemCode, set, code);
}

KOS_EXTERN_C int getStandardExitCode(int result) {
    int user = userCode;
    if (result == 0) {
        result = systemCode;
        if (result != 0) komInfo("system exit code %d by user request", result);
    }
    if (!standardExitValues()) {
        if (result == 0 && user != 0) {
            komLogTerminateMessage("exit code %d by user request", user);
            return user;
        }
        komLogTerminateMessage("exit code %d", result);
        return result;
    }
    int custom = result != 0 ? customExitValue(result) : -1;
    int value = lookUpStandardExitCode(result);
    if (value == 0 && user != 0) {
        if (user < 0 || user > 127) {
            komLogTerminateMessage("exit code %d by user request, bad request value %d",
                                   UnlistedExitCode, user);
            return UnlistedExitCode;
        }
        komLogTerminateMessage("exit code %d by user request", user);
        return user;
    }
    if (custom > 0) {
        komLogTerminateMessage("exit code %d custom remapped to %d", result, custom);
        return custom;
    }
    if (value != result)
        komLogTerminateMessage("exit code %d remapped to %d", result, value);
    else
        komLogTerminateMessage("exit code %d", result);
    return value;
}

KOS_EXTERN_C int mapStandardExitCode(int code, int standardCode) {
    if (!standardExitValues()) return code;
    if (code != standardCode) komLog("exit code %d remapped to %d", code, standardCode);
    return standardCode;
}
