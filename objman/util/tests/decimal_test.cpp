// Decimal arithmetic checked against Python's decimal module, plus the
// representation, the stored form, the flat entry points and the edge cases
// that an oracle can't express.
#include "decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kelp_test_ini.h"
#include "kelp_test_support.h"

// Malformed stored forms are logged: into this program's own log.
KELPTEST_OWN_INI_FILE();

namespace {

// Test data may abbreviate a run of one character as <c*n> ("1<0*90>" is
// 10^90).
std::string expand(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '<' && i + 3 < s.size() && s[i + 2] == '*') {
            size_t end = s.find('>', i);
            out.append(std::stoul(s.substr(i + 3, end - i - 3)), s[i + 1]);
            i = end;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The value with its own scale.
std::string show(const Decimal& d) {
    char buffer[128];
    return d.decimalToString(buffer, sizeof buffer, d.getScaleFactor());
}

Decimal dec(const std::string& text) {
    return Decimal(expand(text).c_str());
}

// -1, 0, 1, or "unordered" where aligning the scales overflows (==, < and >
// all false); "inconsistent" when the six operators disagree.
std::string compare(const Decimal& x, const Decimal& y) {
    if (!(x < y) && !(x > y) && !(x == y)) {
        bool consistent = (x != y) && (x <= y) && (x >= y) && !(y < x) && !(y > x);
        return consistent ? "unordered" : "inconsistent";
    }
    int c = x < y ? -1 : (x > y ? 1 : 0);
    bool consistent = (x == y) == (c == 0) && (x != y) == (c != 0) && (x <= y) == (c <= 0) &&
                      (x >= y) == (c >= 0) && (x > y) == (y < x);
    return consistent ? std::to_string(c) : "inconsistent";
}

// One operation as the oracle names it; "fail" where the operation reports
// failure.
std::string evaluate(const std::string& op, const std::string& rawA, const std::string& rawB) {
    const std::string a = expand(rawA), b = expand(rawB);
    if (op == "real") return show(Decimal(std::strtod(a.c_str(), nullptr)));
    Decimal x(a.c_str());
    if (op == "parse") return show(x);
    if (op == "mag") return std::to_string(x.getMagnitude());
    if (op == "i64") {
        bool overflow = false;
        int64_t v = x.getInt64Value(&overflow);
        return std::to_string(v) + (overflow ? " overflow" : "");
    }
    if (op == "scale") return x.scale(std::stoi(b)) ? show(x) : "fail";
    if (op == "str") {
        int size = std::stoi(b), scale = std::stoi(b.substr(b.find(',') + 1));
        std::vector<char> buffer(size);
        return x.decimalToString(buffer.data(), size, scale);
    }
    if (op == "dsk") {
        DskDecimal d;
        std::memset(&d, 0x55, sizeof d);
        if (!x.decimalToDskDecimal(d, std::stoi(b))) return "fail";
        return show(Decimal(d));
    }
    Decimal y(b.c_str());
    if (op == "add") return show(x + y);
    if (op == "sub") return show(x - y);
    if (op == "mul") return show(x * y);
    if (op == "div") return show(x / y);
    if (op == "mod") return show(x % y);
    if (op == "rdiv") return show(x.realDivide(y));
    if (op == "cmp") return compare(x, y);
    return "unknown operation " + op;
}

struct OracleCase {
    const char* op;
    const char* a;
    const char* b;
    const char* expected;
};

// Made once with python3's decimal module (context precision 1000; rounding
// ROUND_HALF_UP, which rounds halves away from zero; // and % truncate toward
// zero) by the oracle in kOracleScript, which adds this library's word-count
// limits: 21 words for a value, w1 + w2 + 1 < 22 for a product, negative
// values rescaled up through the product (Min when it is too wide), 5 words
// for a stored form (a stored zero reads back at scale 0), comparisons
// "unordered" when aligning the scales overflows, 64-bit integers that
// saturate on overflow.
// Operations: add sub mul div mod rdiv (realDivide) cmp, scale (by b),
// str (decimalToString with "size,scale"), dsk (stored with scale b and read
// back), mag (getMagnitude), i64 (getInt64Value), real (from the double a),
// parse (text). An i64 result that saturates is followed by " overflow".
const OracleCase kOracleTable[] = {
    {"add", "1.5", "2.25", "3.75"},
    {"cmp", "1.50", "1.5", "0"},
    {"div", "-7", "2", "-3"},
    {"mod", "-7", "2", "-1"},
    {"mod", "7.5", "2", "1.5"},
    {"rdiv", "1", "3", "0.<3*23>"},
    {"rdiv", "1", "4", "0.25"},
    {"scale", "2.5", "-1", "3"},
    {"scale", "-2.5", "-1", "-3"},
    {"scale", "2.45", "-1", "2.5"},
    {"dsk", "12.345", "2", "12.35"},
    {"dsk", "1<0*30>", "0", "fail"},
    {"dsk", "1.234", "1", "1.2"},
    {"str", "-0.05", "10,2", "-0.05"},
    {"str", "123456.789", "6,3", "*****"},
    {"add", "32767", "1", "32768"},
    {"add", "-32768", "-1", "-32769"},
    {"sub", "0", "-32768", "32768"},
    {"add", "-32769", "1", "-32768"},
    {"add", "65535", "1", "65536"},
    {"sub", "65536", "65537", "-1"},
    {"add", "18446744073709551615", "1", "18446744073709551616"},
    {"sub", "-18446744073709551616", "1", "-18446744073709551617"},
    {"add", "-1", "1", "0"},
    {"sub", "-1", "-1", "0"},
    {"add", "9223372036854775807", "9223372036854775807", "18446744073709551614"},
    {"mul", "-32768", "-32768", "1073741824"},
    {"mul", "65535", "65535", "4294836225"},
    {"mul", "4294967296", "4294967296", "18446744073709551616"},
    {"mul", "-4294967296", "4294967296", "-18446744073709551616"},
    {"mul", "0", "-5.5", "0.0"},
    {"mul", "1461501637330902918203684832716283019655932542976",
     "22300745198530623141535718272648361505980416", "1<0*100>"},
    {"mul", "-1461501637330902918203684832716283019655932542976",
     "22300745198530623141535718272648361505980416", "-1<0*96>"},
    {"mul", "730750818665451459101842416358141509827966271488",
     "11150372599265311570767859136324180752990208", "1<0*100>"},
    {"mul", "0",
     "213598703592091008239502170616955211460270452235665276994704160782221972578064055002296208693"
     "6576",
     "1<0*100>"},
    {"mul", "1427247692705959881058285969449495136382746624", "0.5",
     "713623846352979940529142984724747568191373312.0"},
    {"mul", "-1.5", "-0.25", "0.375"},
    {"mul", "123.45", "0.001", "0.12345"},
    {"add", "1", "0.<0*9>1", "1.<0*9>1"},
    {"sub", "0.1", "100", "-99.9"},
    {"add", "-2.5", "2.50", "0.00"},
    {"sub", "1.005", "1.00500", "0.00000"},
    {"add", "1<0*90>", "0.00001", "1<0*90>.00001"},
    {"add", "-1<0*90>", "0.00001", "1<0*100>"},
    {"add", "1<0*96>", "0.000001", "1<0*100>"},
    {"div", "1<0*96>", "0.000001", "1<0*100>"},
    {"div", "7", "-2", "-3"},
    {"mod", "7", "-2", "1"},
    {"div", "-7", "-2", "3"},
    {"mod", "-7", "-2", "-1"},
    {"div", "3", "7", "0"},
    {"mod", "3", "7", "3"},
    {"div", "7", "7", "1"},
    {"div", "-7", "7", "-1"},
    {"mod", "7.25", "0.5", "0.25"},
    {"div", "7.25", "0.5", "14"},
    {"mod", "-0.001", "0.0003", "-0.0001"},
    {"div", "18446744073709551616", "65536", "281474976710656"},
    {"div", "340282366920938463463374607431768211457", "18446744073709551617",
     "18446744073709551615"},
    {"mod", "340282366920938463463374607431768211457", "18446744073709551617", "2"},
    {"div", "9223231299366420480", "140737488355329", "65534"},
    {"mod", "9223231299366420480", "140737488355329", "140737488289794"},
    {"div", "-9223231299366420480", "140737488355329", "-65534"},
    {"mod", "-9223231299366420480", "-140737488355329", "-140737488289794"},
    {"div", "956954887091879250296832", "141025997094911", "6785662975"},
    {"mod", "956954887091879250296832", "141025997094911", "92484116676607"},
    {"div", "1175090281779973164630016", "11711085128984494081", "100339"},
    {"mod", "1175090281779973164630016", "11711085128984494081", "11711022798013036557"},
    {"div", "1<0*40>", "12345678901234567890123", "810000007290000066"},
    {"mod", "1<0*40>", "12345678901234567890123", "4185562599521849251882"},
    {"div", "123456789012345678901234567890.123", "0.0000001",
     "1234567890123456789012345678901230000"},
    {"rdiv", "2", "3", "0.<6*23>"},
    {"rdiv", "-1", "3", "-0.<3*23>"},
    {"rdiv", "10", "4", "2.5"},
    {"rdiv", "100", "4", "25"},
    {"rdiv", "0", "5", "0"},
    {"rdiv", "1", "-8", "-0.125"},
    {"rdiv", "1.5", "0.03", "50"},
    {"rdiv", "0.000001", "3", "0.000000<3*17>"},
    {"rdiv", "22", "7", "3.14285714285714285714285"},
    {"rdiv", "1<0*75>", "7",
     "142857142857142857142857142857142857142857142857142857142857142857142857142"},
    {"rdiv", "1<0*68>", "7",
     "14285714285714285714285714285714285714285714285714285714285714285714"},
    {"rdiv", "12345.6789", "-0.001", "-12345678.9"},
    {"scale", "1.5", "-2", "fail"},
    {"scale", "12.5", "2", "12.500"},
    {"scale", "-12.5", "2", "-12.500"},
    {"scale", "-0.5", "-1", "-1"},
    {"scale", "0.4999", "-3", "0.5"},
    {"scale", "0.4999", "-4", "0"},
    {"scale", "9.95", "-1", "10.0"},
    {"scale", "-9.95", "-1", "-10.0"},
    {"scale", "1<0*99>", "1", "1<0*99>.0"},
    {"scale", "1<0*100>", "1", "fail"},
    {"scale", "-1<0*90>", "1", "-1<0*90>.0"},
    {"scale", "-1<0*90>", "5", "-1<0*96>"},
    {"scale", "-1<0*96>", "1", "-1<0*96>"},
    {"scale", "-1<0*90>", "101", "fail"},
    {"cmp", "-1", "1", "-1"},
    {"cmp", "-2", "-1", "-1"},
    {"cmp", "-1<0*40>", "-1", "-1"},
    {"cmp", "0", "-0.0001", "1"},
    {"cmp", "0.0001", "0", "1"},
    {"cmp", "1<0*90>", "1.<0*20>", "unordered"},
    {"cmp", "-1<0*90>", "-1.<0*20>", "unordered"},
    {"cmp", "-1<0*90>", "-1<0*90>.00000", "unordered"},
    {"cmp", "-1<0*90>", "-1<0*90>.0", "0"},
    {"cmp", "1<0*100>", "0.5", "unordered"},
    {"cmp", "1<0*99>", "0.5", "1"},
    {"cmp", "-1<0*90>", "0.00001", "-1"},
    {"cmp", "65536", "65535.99999", "1"},
    {"cmp", "-65536", "-65535.99999", "-1"},
    {"str", "2.675", "10,2", "2.68"},
    {"str", "-2.675", "10,2", "-2.68"},
    {"str", "0.004", "10,2", "0.00"},
    {"str", "-0.004", "10,2", "-0.00"},
    {"str", "1.23456", "5,5", "****"},
    {"str", "1.23456", "6,5", "1.234"},
    {"str", "123.45", "5,2", "123."},
    {"str", "123", "10,0", "123"},
    {"str", "123.5", "3,0", "**"},
    {"str", "5", "10,3", "5.000"},
    {"str", "0", "10,0", "0"},
    {"str", "0", "10,2", "0.00"},
    {"str", "1<0*100>", "103,0", "1<0*100>"},
    {"str", "1", "110,101", "<**109>"},
    {"str", "-123456789.987654321", "30,4", "-123456789.9877"},
    {"str", "99.995", "10,2", "100.00"},
    {"dsk", "0.12345678901234567890123456", "255", "0.12345678901234567890123"},
    {"dsk", "12345678901234567890123.45", "255", "12345678901234567890123.5"},
    {"dsk", "1.5", "5", "1.50000"},
    {"dsk", "-604462909807314587353087", "0", "-604462909807314587353087"},
    {"dsk", "-604462909807314587353088", "0", "-604462909807314587353088"},
    {"dsk", "604462909807314587353088", "0", "fail"},
    {"dsk", "604462909807314587353087", "0", "604462909807314587353087"},
    {"dsk", "<9*23>.5", "0", "1<0*23>"},
    {"dsk", "1.5", "255", "1.5"},
    {"dsk", "123456789012345678901234.5", "255", "123456789012345678901235"},
    {"dsk", "12.5", "200", "fail"},
    {"dsk", "0.004", "2", "0"},
    {"dsk", "-0.0", "255", "0"},
    {"mag", "0", "", "0"},
    {"mag", "0.5", "", "0"},
    {"mag", "1", "", "1"},
    {"mag", "9.99", "", "1"},
    {"mag", "-10", "", "2"},
    {"mag", "123.456", "", "3"},
    {"mag", "0.00000", "", "0"},
    {"mag", "1<0*100>", "", "100"},
    {"i64", "1.9", "", "1"},
    {"i64", "-1.9", "", "-1"},
    {"i64", "1.<0*22>", "", "1"},
    {"i64", "18446744073709551621", "", "9223372036854775807 overflow"},
    {"i64", "9223372036854775808", "", "9223372036854775807 overflow"},
    {"i64", "9223372036854775807.999", "", "9223372036854775807"},
    {"i64", "-9223372036854775808", "", "-9223372036854775808"},
    {"i64", "-9223372036854775808.9", "", "-9223372036854775808"},
    {"i64", "-9223372036854775809", "", "-9223372036854775808 overflow"},
    {"i64", "12345678901234567890123.45", "", "9223372036854775807 overflow"},
    {"i64", "-1<0*90>", "", "-9223372036854775808 overflow"},
    {"real", "0.1", "", "0.1"},
    {"real", "1.5e-05", "", "0.000015"},
    {"real", "1e+20", "", "1<0*20>"},
    {"real", "-123.456", "", "-123.456"},
    {"real", "3.141592653589793", "", "3.14159265358979"},
    {"real", "1e-100", "", "0.<0*99>1"},
    {"real", "1e+101", "", "0"},
    {"real", "9.<9*15>e-101", "", "0"},
    {"real", "1.2345678901234567e+30", "", "123456789012346<0*16>"},
    {"real", "-2.5e-50", "", "-0.<0*49>25"},
    {"parse", "  \t-12.50", "", "-12.50"},
    {"parse", "+7", "", "7"},
    {"parse", "0.5", "", "0.5"},
    {"parse", "00.5", "", "0.5"},
    {"parse", "-0.0", "", "0.0"},
    {"parse", "1.<1*120>", "", "1.<1*99>"},
    {"parse", "<9*100>", "", "<9*100>"},
};

TEST(DecimalOracle, FixedTableMatchesPythonDecimal) {
    for (const OracleCase& c : kOracleTable) {
        SCOPED_TRACE(std::string(c.op) + " " + c.a + " " + c.b);
        EXPECT_EQ(evaluate(c.op, c.a, c.b), expand(c.expected));
    }
}

// The oracle and a generator of random cases; run as
// python3 oracle.py <seed> <count> <output file>, one case per line as
// op|a|b|expected.
const char* const kOracleScript = R"PY(
import re, sys, random
from decimal import Decimal as D, getcontext, ROUND_HALF_UP, ROUND_DOWN
getcontext().prec = 1000

def words(m):
    if m == 0: return 0
    n = 1
    while not (-(1 << (16 * n - 1)) <= m < (1 << (16 * n - 1))): n += 1
    return n

MAX = (10 ** 100, 0)
MIN = (-(10 ** 96), 0)

def parse(t):
    d = D(t)
    e = d.as_tuple().exponent
    return (int(d.scaleb(-e)), -e) if e <= 0 else (int(d), 0)

def parse_text(t):
    # The text parser: blanks, a sign, "0." losing its zero, at most 100
    # digits; what follows the number is ignored.
    g = re.match(r'[ \t\n\v\f\r]*([+-]?)(\d*)(?:\.(\d*))?', t)
    neg = g.group(1) == '-'
    whole, frac = g.group(2), g.group(3) or ''
    if whole == '0' and g.group(3) is not None: whole = ''
    if len(whole) > 100: return MIN if neg else MAX
    frac = frac[:100 - len(whole)]
    m = int((whole + frac) or '0')
    return (-m if neg else m, len(frac))

def fmt(v):
    m, s = v
    digits = str(abs(m)).rjust(s + 1, '0')
    text = digits[:len(digits) - s] + ('.' + digits[len(digits) - s:] if s else '')
    return ('-' if m < 0 else '') + text

def dec(v): return D(v[0]).scaleb(-v[1])

def scale_up(v, p):
    # Aligning scales: None on overflow.
    m, s = v
    if m < 0:
        if p > 100 or words(m) + words(10 ** p) + 1 >= 22: return None
    elif words(m * 10 ** p) > 21: return None
    return (m * 10 ** p, s + p)

def scale_member(v, p):
    # scale(p > 0): a negative product too wide is MIN, and succeeds.
    m, s = v
    if m < 0:
        if p > 100 or s + p > 255: return None
        if words(m) + words(10 ** p) + 1 >= 22: return MIN
    return scale_up(v, p)

def round_down(v, k):
    m, s = v
    q = dec((abs(m), k)).quantize(D(1), rounding=ROUND_HALF_UP)
    return (int(q) * (-1 if m < 0 else 1), s - k)

def align(a, b):
    if a[1] < b[1]: return scale_up(a, b[1] - a[1]), b
    if b[1] < a[1]: return a, scale_up(b, a[1] - b[1])
    return a, b

def add(a, b, sign=1):
    a, b = align(a, b)
    if a is None or b is None: return MAX
    m = a[0] + sign * b[0]
    if words(m) > 21: return MIN if m < 0 else MAX
    return (m, a[1])

def mul(a, b):
    if words(a[0]) + words(b[0]) + 1 >= 22 or a[1] + b[1] > 255:
        return MAX if (a[0] < 0) == (b[0] < 0) else MIN
    return (a[0] * b[0], a[1] + b[1])

def divmod_(a, b):
    a, b = align(a, b)
    if a is None or b is None: return None
    q = D(a[0]) // D(b[0])          # truncates toward zero
    r = D(a[0]) % D(b[0])           # sign of the dividend
    return (int(q), 0), (int(r), a[1])

def rdiv(a, b):
    r = 23
    if words(a[0]) + 5 >= 20: r, n = 0, a
    else: n = (a[0] * 10 ** 23, a[1])
    qr = divmod_(n, b)
    if qr is None: return MAX
    q = qr[0][0]
    if q == 0: return (0, 0)
    while r > 0 and q % 10 == 0: q //= 10; r -= 1
    return (q, r)

def sign(m): return (m > 0) - (m < 0)

def cmp(a, b):
    if sign(a[0]) != sign(b[0]): return str(-1 if sign(a[0]) < sign(b[0]) else 1)
    x, y = align(a, b)
    if x is None or y is None: return 'unordered'
    x, y = dec(a), dec(b)
    return str(-1 if x < y else (1 if x > y else 0))

def to_string(v, size, s):
    if size < s + 1: return '*' * (size - 1)
    m, sc = v
    w = round_down(v, sc - s) if s < sc else (m * 10 ** (s - sc), s)
    t = fmt((abs(w[0]), s))
    if m < 0: t = '-' + t
    if len(t) > 102: return '*' * (size - 1)
    if len(t) <= size - 1: return t
    if s > 0 and len(t) - s < size: return t[:size - 1]
    return '*' * (size - 1)

def to_dsk(v, s):
    if s != 255 and s != v[1]:
        v = scale_up(v, s - v[1]) if s > v[1] else round_down(v, v[1] - s)
        if v is None: return None
    if v[1] > 23: v = round_down(v, v[1] - 23)
    i = 1
    while i <= 22 and v[1] > 0 and words(v[0]) > 5:
        if v[1] < i: return None
        v = round_down(v, i); i += 1
    return None if words(v[0]) > 5 else v

def magnitude(v):
    m, s = v
    return max(0, min(100, len(str(abs(m))) - s)) if m else 0

def i64(v):
    x = int(dec(v))                   # truncates toward zero
    if x >= 1 << 63: return '%d overflow' % ((1 << 63) - 1)
    if x < -(1 << 63): return '%d overflow' % -(1 << 63)
    return str(x)

def from_double(x):
    if abs(x) > 1e100 or abs(x) < 1e-100: return (0, 0)
    return parse(format(x, '.15g'))

def evaluate(op, a, b):
    A = parse(a) if op not in ('real', 'parse') else None
    if op == 'add': return fmt(add(A, parse(b)))
    if op == 'sub': return fmt(add(A, parse(b), -1))
    if op == 'mul': return fmt(mul(A, parse(b)))
    if op in ('div', 'mod'):
        qr = divmod_(A, parse(b))
        if qr is None: return fmt(MAX)
        return fmt(qr[0] if op == 'div' else qr[1])
    if op == 'rdiv': return fmt(rdiv(A, parse(b)))
    if op == 'cmp': return cmp(A, parse(b))
    if op == 'scale':
        p = int(b)
        if p >= 0:
            r = scale_member(A, p)
            return fmt(r) if r is not None else 'fail'
        if A[1] < -p: return 'fail'
        return fmt(round_down(A, -p))
    if op == 'str':
        size, s = map(int, b.split(','))
        return to_string(A, size, s)
    if op == 'dsk':
        r = to_dsk(A, int(b))
        if r is not None and r[0] == 0: r = (0, 0)  # a stored zero reads back at scale 0
        return fmt(r) if r is not None else 'fail'
    if op == 'mag': return str(magnitude(A))
    if op == 'i64': return i64(A)
    if op == 'real': return fmt(from_double(float(a)))
    if op == 'parse': return fmt(parse_text(a))
    raise ValueError(op)

def random_text(r, big=False):
    if r.random() < 0.04: return '0' if r.random() < 0.5 else '0.' + '0' * r.randint(1, 5)
    nd = r.randint(1, 100 if big else 40)
    m = r.randint(10 ** (nd - 1), 10 ** nd - 1)
    return fmt((-m if r.random() < 0.5 else m, r.randint(0, 40 if big else 25)))

def random_case(r):
    op = r.choice(['add', 'sub', 'mul', 'div', 'mod', 'rdiv', 'cmp', 'scale', 'str', 'dsk',
                   'mag', 'i64', 'real', 'parse', 'num'])
    big = r.random() < 0.25
    a, b = random_text(r, big), random_text(r, big and r.random() < 0.5)
    if op in ('div', 'mod', 'rdiv'):
        while parse(b)[0] == 0: b = random_text(r)
    if op == 'cmp' and r.random() < 0.2:
        b = fmt(scale_up(parse(a), r.randint(0, 5)) or parse(a))     # equal values, other scale
    if op == 'scale':
        s = parse(a)[1]
        b = str(r.randint(1, 30) if r.random() < 0.3 else -r.randint(1, s + 1))
    if op == 'str': b = '%d,%d' % (r.randint(1, 60), r.randint(0, 30))
    if op == 'dsk': b = str(255 if r.random() < 0.3 else r.randint(0, 30))
    if op == 'real':
        a = repr(r.choice([-1, 1]) * r.random() * 10.0 ** r.randint(-80, 80))
        return op, a, '', fmt(from_double(float(a)))
    if op == 'parse':
        body = random_text(r).lstrip('-')
        if body.startswith('0.') and r.random() < 0.5: body = body[1:]
        a = r.choice(['', ' ', '\t ', '  ']) + r.choice(['', '+', '-']) + body + r.choice(['', 'x', '.5', ' 7', 'e3'])
        return op, a, '', fmt(parse_text(a))
    if op == 'mag': b = ''
    if op == 'i64': b = ''
    if op == 'num':
        return op, a, '', repr(float(dec(parse(a))))
    return op, a, b, evaluate(op, a, b)

if __name__ == '__main__':
    seed, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    r = random.Random(seed)
    with open(path, 'w') as f:
        for _ in range(count):
            case = random_case(r)
            while len(case[3]) > 102:  # longer than any text the library writes
                case = random_case(r)
            f.write('|'.join(case) + '\n')
)PY";

TEST(DecimalOracle, RandomCasesMatchPythonDecimal) {
    const char* python = "/usr/bin/python3";
    ASSERT_TRUE(kelptest::fileExists(python)) << "python3 is needed as the oracle";
    kelptest::TempDir dir;
    kelptest::writeFile(dir.file("oracle.py"), kOracleScript);
    const std::string seed = "20240601"; // fixed, so that a failure reproduces
    kelptest::Child child =
        kelptest::Child::spawn({python, dir.file("oracle.py"), seed, "3000", dir.file("cases.txt")},
                               {}, "", dir.file("python.err"));
    ASSERT_TRUE(child.wait(std::chrono::seconds(120)));
    ASSERT_EQ(child.status(), 0) << kelptest::readFile(dir.file("python.err"));

    std::ifstream in(dir.file("cases.txt"));
    std::string line;
    int cases = 0, failures = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string part; std::getline(fields, part, '|');)
            f.push_back(part);
        f.resize(4);
        ++cases;
        if (f[0] == "num") {
            // Through long double and the double powers of ten: within a few
            // units in the last place of the correctly rounded value.
            double got = dec(f[1]).getNumericValue(), want = std::strtod(f[3].c_str(), nullptr);
            if (std::fabs(got - want) <= std::fabs(want) * 1e-15) continue;
            if (++failures <= 10) ADD_FAILURE() << line << " gave " << got;
            continue;
        }
        std::string got = evaluate(f[0], f[1], f[2]);
        if (got != f[3] && ++failures <= 10) ADD_FAILURE() << line << "\n  gave " << got;
    }
    EXPECT_EQ(cases, 3000);
    EXPECT_EQ(failures, 0) << "seed " << seed;
}

std::vector<uint16_t> words(const Decimal& d) {
    return std::vector<uint16_t>(d.getValue(), d.getValue() + d.getLength());
}

TEST(DecimalRepresentation, MantissaIsShortestTwosComplement) {
    struct Case {
        int64_t value;
        std::vector<uint16_t> words;
    } cases[] = {
        {0, {}},
        {1, {0x0001}},
        {-1, {0xFFFF}},
        {32767, {0x7FFF}},
        {32768, {0x0000, 0x8000}},
        {-32768, {0x8000}},
        {-32769, {0xFFFF, 0x7FFF}},
        {65536, {0x0001, 0x0000}},
        {INT64_MIN, {0x8000, 0x0000, 0x0000, 0x0000}},
    };
    for (const Case& c : cases) {
        Decimal d(c.value);
        EXPECT_EQ(words(d), c.words) << c.value;
        EXPECT_EQ(d.getValueLength(), 2 * int(c.words.size()));
        EXPECT_EQ(d.isneg(), c.value < 0);
        EXPECT_TRUE(d.isvalid());
        // Words beyond the length are filled.
        for (unsigned i = d.getLength(); i < MaxDecimalValueSize; ++i)
            EXPECT_EQ(d.getValue()[i], 0xAAAA);
    }
    EXPECT_EQ(words(Decimal(uint64_t(UINT64_MAX))),
              (std::vector<uint16_t>{0x0000, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}));
    EXPECT_TRUE(Decimal(0).iseven());
    EXPECT_TRUE(Decimal(-2).iseven());
    EXPECT_FALSE(Decimal(65537).iseven());
}

TEST(DecimalRepresentation, WordConstructorDropsSignWordsAndRejectsTooMany) {
    const uint16_t padded[] = {0x0000, 0x0000, 0x1234};
    Decimal a(padded, 3, 2);
    EXPECT_EQ(words(a), (std::vector<uint16_t>{0x1234}));
    EXPECT_EQ(a.getScaleFactor(), 2);
    EXPECT_EQ(show(a), "46.60");

    const uint16_t negative[] = {0xFFFF, 0xFFFF, 0x8000};
    EXPECT_EQ(words(Decimal(negative, 3, 0)), (std::vector<uint16_t>{0x8000}));
    const uint16_t keepSign[] = {0x0000, 0x8000};
    EXPECT_EQ(words(Decimal(keepSign, 2, 0)), (std::vector<uint16_t>{0x0000, 0x8000}));
    const uint16_t zeros[] = {0x0000, 0x0000};
    EXPECT_EQ(Decimal(zeros, 2, 0).getLength(), 0);

    uint16_t many[22];
    for (uint16_t& w : many)
        w = 0x1111;
    Decimal tooMany(many, 22, 0);
    EXPECT_FALSE(tooMany.isvalid());
    EXPECT_EQ(tooMany, Decimal::Zero);
    Decimal fits(many, 21, 0);
    EXPECT_TRUE(fits.isvalid());
    EXPECT_EQ(fits.getLength(), 21);
}

TEST(DecimalRepresentation, ConstantsAndPowers) {
    EXPECT_EQ(show(Decimal::Zero), "0");
    EXPECT_EQ(show(Decimal::Max), expand("1<0*100>"));
    EXPECT_EQ(show(Decimal::Min), expand("-1<0*96>"));
    EXPECT_EQ(show(Decimal::KelpMax), expand("<9*23>"));
    EXPECT_EQ(show(Decimal::KelpMin), expand("-<9*23>"));
    for (unsigned n = 0; n <= 100; ++n)
        EXPECT_EQ(show(Decimal::power10(n)), "1" + std::string(n, '0'));
    EXPECT_EQ(Decimal::power10(23).getLength(), 5);
    EXPECT_EQ(Decimal::Max.getLength(), 21);
    // Outside the table: the overflow value rather than an end of the process.
    EXPECT_EQ(Decimal::power10(101), Decimal::Max);
}

TEST(DecimalRepresentation, ByteImage) {
    Decimal original = dec("-12345678901234567890.125");
    unsigned char image[sizeof(Decimal)];
    std::memcpy(image, static_cast<const void*>(&original), sizeof image);
    Decimal copy(image, int(sizeof image));
    EXPECT_TRUE(copy.isvalid());
    EXPECT_EQ(show(copy), "-12345678901234567890.125");

    const unsigned char one = 200;
    EXPECT_EQ(show(Decimal(&one, 1)), "200");

    for (int length : {0, int(sizeof image) + 1}) {
        Decimal bad(image, length);
        EXPECT_FALSE(bad.isvalid()) << length;
        EXPECT_EQ(bad, Decimal::Zero);
    }
    unsigned char tooLong[sizeof image];
    std::memcpy(tooLong, image, sizeof image);
    tooLong[0] = 22; // word count
    EXPECT_FALSE(Decimal(tooLong, int(sizeof tooLong)).isvalid());
    std::memcpy(tooLong, image, sizeof image);
    tooLong[1] = 101; // scale
    EXPECT_FALSE(Decimal(tooLong, int(sizeof tooLong)).isvalid());
    tooLong[1] = 255;
    EXPECT_TRUE(Decimal(tooLong, int(sizeof tooLong)).isvalid());
}

TEST(DecimalText, ParserQuirks) {
    struct Case {
        const char* text;
        const char* shown;
        bool valid;
    } cases[] = {
        {"", "0", true},
        {"abc", "0", true},
        {"12abc", "12", true},
        {"1.5.5", "1.5", true},
        {"- 5", "0", true},
        {"0.", "0", true},
        {".25", "0.25", true},
        {"\n\v\f\r 3", "3", true},
        {"1,5", "1", true},
        // Bytes above 127 are never digits (a UTF-8 superscript two, a Latin-1
        // superscript two, an Arabic-Indic digit three).
        {"1\xC2\xB2", "1", true},
        {"1\xB2", "1", true},
        {"\xD9\xA3", "0", true},
        {"<1*101>", "1<0*100>", false},
        {"-<1*101>", "-1<0*96>", false},
        {"+<1*101>", "1<0*100>", false},
        {"<1*100>.5", "<1*100>", true},
        {"0.<1*101>", "0.<1*100>", true},
        {"1.<2*150>", "1.<2*99>", true},
    };
    for (const Case& c : cases) {
        Decimal d = dec(c.text);
        EXPECT_EQ(show(d), expand(c.shown)) << expand(c.text);
        EXPECT_EQ(d.isvalid(), c.valid) << c.text;
    }
    EXPECT_EQ(Decimal(static_cast<const char*>(nullptr)), Decimal::Zero);
}

TEST(DecimalText, ToStringFillsWithAsterisksWhenItCannotFit) {
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_STREQ(dec("1.5").decimalToString(buffer, 3, 3), "**");
    EXPECT_EQ(buffer[3], 'x') << "wrote past the given size";
    EXPECT_STREQ(dec("1.5").decimalToString(buffer, 4, 3), "1.5");
    EXPECT_STREQ(dec("-0.05").decimalToString(buffer, 10, 2), "-0.05");
    EXPECT_STREQ(dec("-12345.678").decimalToString(buffer, 9, 3), "-12345.6");
    EXPECT_STREQ(dec("-12345.678").decimalToString(buffer, 7, 3), "******");
    EXPECT_STREQ(dec("7").decimalToString(buffer, 1, 0), "");
}

TEST(DecimalConversion, Doubles) {
    EXPECT_EQ(show(Decimal(0.0)), "0");
    EXPECT_EQ(show(Decimal(std::numeric_limits<double>::infinity())), "0");
    EXPECT_EQ(show(Decimal(1e-101)), "0");
    EXPECT_EQ(show(Decimal(-2.5)), "-2.5");

    struct Case {
        const char* text;
        double value;
    } cases[] = {
        {"1.5", 1.5},
        {"-0.125", -0.125},
        {"12345678901234567890123.45", 1.234567890123456789012345e22},
        {"0.<0*22>1", 1e-23},
        {"-<9*23>", -1e23},
        {"0", 0.0},
    };
    for (const Case& c : cases) {
        double got = dec(c.text).getNumericValue();
        EXPECT_NEAR(got, c.value, std::fabs(c.value) * 1e-15) << c.text;
    }
}

TEST(DecimalConversion, SixtyFourBitIntegers) {
    EXPECT_EQ(Decimal(int64_t(INT64_MAX)).getInt64Value(), INT64_MAX);
    EXPECT_EQ(Decimal(int64_t(INT64_MIN)).getInt64Value(), INT64_MIN);
    EXPECT_EQ(Decimal(uint64_t(UINT64_MAX)).getUInt64Value(), UINT64_MAX);
    EXPECT_EQ(dec("42.999").getUInt64Value(), 42u);
    // A mantissa wider than 64 bits whose integer part fits.
    EXPECT_EQ(dec("123.<0*20>").getInt64Value(), 123);
}

TEST(DecimalConversion, SixtyFourBitOverflowSaturatesAndIsReported) {
    const uint64_t bit63 = uint64_t(1) << 63;
    struct Case {
        const char* text;
        int64_t i64;
        bool i64Overflow;
        uint64_t u64;
        bool u64Overflow;
    } cases[] = {
        {"9223372036854775807", INT64_MAX, false, uint64_t(INT64_MAX), false},
        {"9223372036854775808", INT64_MAX, true, bit63, false},
        {"18446744073709551615.9", INT64_MAX, true, UINT64_MAX, false},
        {"18446744073709551616", INT64_MAX, true, UINT64_MAX, true},
        {"18446744073709551621", INT64_MAX, true, UINT64_MAX, true},
        // A negative integer part is below the unsigned range: 0.
        {"-9223372036854775808", INT64_MIN, false, 0, true},
        {"-9223372036854775809", INT64_MIN, true, 0, true},
        {"-1", -1, false, 0, true},
        {"-1.5", -1, false, 0, true},
        {"-2.9", -2, false, 0, true},
        {"-1<0*30>", INT64_MIN, true, 0, true},
        {"-123.<9*21>", -123, false, 0, true},
        // Its integer part is 0.
        {"-0.5", 0, false, 0, false},
        // A mantissa wider than 64 bits whose integer part fits.
        {"123.<0*30>", 123, false, 123, false},
        {"0", 0, false, 0, false},
    };
    for (const Case& c : cases) {
        const Decimal d = dec(c.text);
        bool overflow = !c.i64Overflow;
        EXPECT_EQ(d.getInt64Value(&overflow), c.i64) << c.text;
        EXPECT_EQ(overflow, c.i64Overflow) << c.text;
        overflow = !c.u64Overflow;
        EXPECT_EQ(d.getUInt64Value(&overflow), c.u64) << c.text;
        EXPECT_EQ(overflow, c.u64Overflow) << c.text;

        // The flat forms give the saturated values.
        DskDecimal s;
        if (!d.decimalToDskDecimal(s, 255)) continue;
        int64_t i64 = 0;
        uint64_t u64 = 0;
        komDecimalToInt64(&s, &i64);
        komDecimalToUInt64(&s, &u64);
        EXPECT_EQ(i64, c.i64) << c.text;
        EXPECT_EQ(u64, c.u64) << c.text;
    }
}

TEST(DecimalConversion, OleDecimal) {
    uint8_t scale, sign;
    uint32_t high, middle, low;
    ASSERT_TRUE(dec("-1.5").decimalToOLEDecimal(&scale, &sign, &high, &middle, &low));
    EXPECT_EQ(scale, 1);
    EXPECT_EQ(sign, 0x80);
    EXPECT_EQ(low, 15u);
    EXPECT_EQ(middle | high, 0u);

    ASSERT_TRUE(dec("79228162514264337593543950335")
                    .decimalToOLEDecimal(&scale, &sign, &high, &middle, &low));
    EXPECT_EQ(sign, 0);
    EXPECT_EQ(high & middle & low, 0xFFFFFFFFu);
    ASSERT_TRUE(
        dec("18446744073709551616.000").decimalToOLEDecimal(&scale, &sign, &high, &middle, &low));
    EXPECT_EQ(scale, 3);
    EXPECT_EQ(high, 1000u);
    EXPECT_EQ(middle | low, 0u);
    // 2^96 needs more than the 96 bits.
    EXPECT_FALSE(dec("79228162514264337593543950336")
                     .decimalToOLEDecimal(&scale, &sign, &high, &middle, &low));
}

TEST(DecimalArithmetic, RescalingDownFailsWithoutEnoughFractionDigits) {
    Decimal d = dec("1.5");
    EXPECT_FALSE(d.scale(-2));
    // The scale factor is dropped to 0 and the mantissa kept.
    EXPECT_EQ(d.getScaleFactor(), 0);
    EXPECT_EQ(show(d), "15");

    Decimal up = dec("5");
    EXPECT_FALSE(up.scale(101));
    EXPECT_EQ(up, Decimal::Max);
    Decimal negativeUp = dec("-5");
    EXPECT_FALSE(negativeUp.scale(101));
    EXPECT_EQ(negativeUp, Decimal::Min);
}

TEST(DecimalArithmetic, ZeroDivisorGivesInvalidMaxInsteadOfEndingTheProcess) {
    const Decimal seven = dec("7.5"), zero = dec("0.00");
    for (const Decimal& r : {seven / zero, seven % zero, seven.realDivide(zero)}) {
        EXPECT_FALSE(r.isvalid());
        EXPECT_EQ(r, Decimal::Max);
    }
}

TEST(DecimalArithmetic, ComparisonsWhoseAlignmentOverflowsAreFalse) {
    struct Case {
        const char* a;
        const char* b;
    } cases[] = {
        // 10^90 at 20 fraction digits needs more than 21 words.
        {"1<0*90>", "1.<0*20>"},
        {"1.<0*20>", "1<0*90>"},
        // A negative value: 19 words times 10^20 is too wide a product.
        {"-1<0*90>", "-1.<0*20>"},
        {"-1<0*90>", "-1<0*90>.00000"},
    };
    for (const Case& c : cases) {
        const Decimal a = dec(c.a), b = dec(c.b);
        EXPECT_FALSE(a == b) << c.a << " " << c.b;
        EXPECT_FALSE(a < b) << c.a << " " << c.b;
        EXPECT_FALSE(a > b) << c.a << " " << c.b;
        EXPECT_TRUE(a != b) << c.a << " " << c.b;
        EXPECT_TRUE(a <= b) << c.a << " " << c.b;
        EXPECT_TRUE(a >= b) << c.a << " " << c.b;
    }
    // Where the alignment fits the comparison is exact; signs decide first.
    const Decimal big = dec("1<0*90>");
    EXPECT_TRUE(dec("1<0*90>.<0*10>") == big);
    EXPECT_TRUE(dec("-1<0*90>.0") == -big);
    EXPECT_TRUE(-big < dec("0.<0*20>1"));
    EXPECT_EQ(-Decimal::Zero, Decimal::Zero);
    EXPECT_EQ(+dec("-3.25"), dec("-3.250"));
}

TEST(DecimalArithmetic, PrecisionChecksAndStorageLengths) {
    struct Case {
        const char* text;
        int precision, scale;
        bool fits;
        int magnitude;
    } cases[] = {
        {"999.99", 5, 2, true, 3},   {"1000", 5, 2, false, 4},     {"-999.999", 5, 2, true, 3},
        {"12345", 5, 255, true, 5},  {"123456", 5, 255, false, 6}, {"0.001", 1, 1, true, 0},
        {"1<0*90>", 0, 0, true, 91}, {"0", 3, 3, true, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dec(c.text).checkDecimalPrecision(c.precision, c.scale), c.fits) << c.text;
        EXPECT_EQ(dec(c.text).getMagnitude(), c.magnitude) << c.text;
    }
    const int lengths[][2] = {{0, 4},   {4, 4},   {5, 6},   {9, 6},   {10, 8}, {13, 8},
                              {14, 10}, {18, 10}, {19, 12}, {23, 12}, {24, 14}};
    for (auto [precision, bytes] : lengths)
        EXPECT_EQ(Decimal::getDecimalLength(precision), bytes) << precision;
}

// The stored form.

DskDecimal stored(const char* text) {
    DskDecimal d;
    std::memset(&d, 0x55, sizeof d);
    EXPECT_TRUE(dec(text).decimalToDskDecimal(d, 255)) << text;
    return d;
}

TEST(DskDecimalForm, LayoutOfTheFourteenBytes) {
    DskDecimal d = stored("-1.5");
    EXPECT_EQ(d.precision, 2);
    EXPECT_EQ(d.scaleFactor, 1);
    uint16_t word;
    std::memcpy(&word, d.value, 2); // host byte order
    EXPECT_EQ(word, uint16_t(-15));
    for (int i = 2; i < 10; ++i)
        EXPECT_EQ(d.value[i], 0xAA) << i;
    EXPECT_EQ(d.reserved[0], 0);
    EXPECT_EQ(d.reserved[1], 0);

    DskDecimal wide = stored("-604462909807314587353088"); // -2^79: five words
    EXPECT_EQ(wide.precision, 10);
    std::memcpy(&word, wide.value, 2);
    EXPECT_EQ(word, 0x8000);
    DskDecimal zero = stored("0.000");
    EXPECT_EQ(zero.precision, 0);
    EXPECT_EQ(zero.scaleFactor, 3);
    // Read back, a stored zero is 0 at scale 0.
    EXPECT_EQ(Decimal(zero).getScaleFactor(), 0);
}

TEST(DskDecimalForm, RoundTripKeepsValueAndScale) {
    for (const char* text : {"0", "1", "-1", "0.5", "-32768", "32768", "123456789.123456789",
                             "-<9*23>", "<9*23>", "0.<0*22>1", "-0.<9*23>", "1.50"}) {
        Decimal back(stored(text));
        EXPECT_EQ(show(back), expand(text)) << text;
        EXPECT_TRUE(back.isvalid());
    }
}

TEST(DskDecimalForm, MalformedFormsReadAsZero) {
    struct Case {
        uint8_t precision, scale;
    } cases[] = {{22, 0}, {21, 0}, {12, 0}, {2, 24}};
    for (const Case& c : cases) {
        DskDecimal d;
        std::memset(&d, 0x7F, sizeof d);
        d.precision = c.precision;
        d.scaleFactor = c.scale;
        Decimal constructed(d);
        EXPECT_EQ(constructed, Decimal::Zero);
        EXPECT_TRUE(constructed.isvalid()) << "the constructor marks every result valid";
        Decimal assigned = dec("5");
        assigned = d;
        EXPECT_EQ(assigned, Decimal::Zero);
        EXPECT_FALSE(assigned.isvalid()) << int(c.precision) << "/" << int(c.scale);
    }
    // A word count of 0 is zero, whatever the scale says.
    DskDecimal empty{};
    empty.scaleFactor = 99;
    Decimal assigned = dec("5");
    assigned = empty;
    EXPECT_TRUE(assigned.isvalid());
    EXPECT_EQ(assigned, Decimal::Zero);
}

TEST(DskDecimalForm, FlatArithmeticOnStoredForms) {
    const DskDecimal a = stored("7.5"), b = stored("-2"), zero = stored("0");
    DskDecimal r;
    auto text = [](const DskDecimal& d) { return show(Decimal(d)); };
    komDecimalAdd(&a, &b, &r);
    EXPECT_EQ(text(r), "5.5");
    // A stored zero is 0 at scale 0, whatever scale it was stored with.
    const DskDecimal zeroes = stored("0.00"), one = stored("1");
    komDecimalAdd(&zeroes, &one, &r);
    EXPECT_EQ(text(r), "1");
    EXPECT_EQ(r.scaleFactor, 0);
    komDecimalSubtract(&a, &b, &r);
    EXPECT_EQ(text(r), "9.5");
    komDecimalMultiply(&a, &b, &r);
    EXPECT_EQ(text(r), "-15.0");
    komDecimalRealDivide(&a, &b, &r);
    EXPECT_EQ(text(r), "-3.75");
    DskDecimal q, rem;
    komDecimalIntegerDivide(&a, &b, &q, &rem);
    EXPECT_EQ(text(q), "-3");
    EXPECT_EQ(text(rem), "1.5");
    komDecimalIntegerDivide(&a, &zero, &q, &rem);
    EXPECT_EQ(Decimal(q), Decimal::KelpMax);
    EXPECT_EQ(Decimal(rem), Decimal::KelpMax);

    EXPECT_EQ(komDecimalCompare(&a, &b), 1);
    EXPECT_EQ(komDecimalCompare(&b, &a), -1);
    const DskDecimal a2 = stored("7.50");
    EXPECT_EQ(komDecimalCompare(&a, &a2), 0);

    char buffer[16];
    EXPECT_STREQ(komDecimalToString(&a, buffer, sizeof buffer, 3), "7.500");
}

// The bytes every entry point writes where its result can't be stored.
DskDecimal invalidForm() {
    DskDecimal d;
    d.precision = DskDecimalInvalid;
    d.scaleFactor = DskDecimalInvalid;
    std::memset(d.value, 0xAA, sizeof d.value);
    d.reserved[0] = d.reserved[1] = 0;
    return d;
}

TEST(DskDecimalForm, ResultThatCannotBeStoredIsTheInvalidForm) {
    const DskDecimal max = stored("<9*23>"), top = stored("604462909807314587353087"),
                     bottom = stored("-604462909807314587353088"), zero = stored("0"),
                     tiny = stored("0.0000001");
    DskDecimal spare;
    struct Case {
        const char* what;
        std::function<void(DskDecimal*)> call;
    } cases[] = {
        {"multiply", [&](DskDecimal* r) { komDecimalMultiply(&max, &max, r); }},
        {"add", [&](DskDecimal* r) { komDecimalAdd(&top, &top, r); }},
        {"subtract", [&](DskDecimal* r) { komDecimalSubtract(&top, &bottom, r); }},
        {"real divide by zero", [&](DskDecimal* r) { komDecimalRealDivide(&max, &zero, r); }},
        {"integer quotient",
         [&](DskDecimal* r) { komDecimalIntegerDivide(&max, &tiny, r, &spare); }},
        {"from real", [&](DskDecimal* r) { komDecimalFromReal(1e60, r); }},
        {"from invalid text",
         [&](DskDecimal* r) { EXPECT_FALSE(komDecimalFromString(expand("<1*101>").c_str(), r)); }},
        {"from wide text",
         [&](DskDecimal* r) { EXPECT_FALSE(komDecimalFromString(expand("1<0*30>").c_str(), r)); }},
        {"member", [&](DskDecimal* r) { EXPECT_FALSE(dec("1<0*30>").decimalToDskDecimal(*r, 0)); }},
        {"check", [&](DskDecimal* r) { EXPECT_EQ(checkDskDecimal(&max, 5, 0, r), 4033); }},
    };
    const DskDecimal expected = invalidForm();
    for (const Case& c : cases) {
        DskDecimal r;
        std::memset(&r, 0x5A, sizeof r);
        c.call(&r);
        EXPECT_EQ(std::memcmp(&r, &expected, sizeof r), 0) << c.what;
    }
    // The integer division still stores the remainder it could compute.
    DskDecimal q, rem;
    komDecimalIntegerDivide(&max, &tiny, &q, &rem);
    EXPECT_EQ(rem.precision, 0);
    EXPECT_EQ(rem.scaleFactor, 7);

    // Read back: zero, marked invalid when assigned.
    Decimal assigned = dec("5");
    assigned = expected;
    EXPECT_FALSE(assigned.isvalid());
    EXPECT_EQ(assigned, Decimal::Zero);

    // Scale alone is reduced to fit.
    DskDecimal r;
    EXPECT_TRUE(komDecimalFromString("0.1234567890123456789012345678", &r));
    EXPECT_EQ(show(Decimal(r)), "0.12345678901234567890123");
    EXPECT_TRUE(komDecimalFromString("abc", &r));
    EXPECT_EQ(show(Decimal(r)), "0");
}

TEST(DskDecimalForm, FlatConversions) {
    DskDecimal r;
    komDecimalFromInteger(-42, &r);
    EXPECT_EQ(show(Decimal(r)), "-42");
    komDecimalFromInt64(INT64_MIN, &r);
    int64_t i64 = 0;
    komDecimalToInt64(&r, &i64);
    EXPECT_EQ(i64, INT64_MIN);
    komDecimalFromUInt64(UINT64_MAX, &r);
    uint64_t u64 = 0;
    komDecimalToUInt64(&r, &u64);
    EXPECT_EQ(u64, UINT64_MAX);
    komDecimalFromReal(-0.25, &r);
    EXPECT_EQ(show(Decimal(r)), "-0.25");
    double real = 0;
    komDecimalToReal(&r, &real);
    EXPECT_EQ(real, -0.25);
}

TEST(DskDecimalForm, CheckAgainstDeclaredPrecisionAndScale) {
    struct Case {
        const char* text;
        int precision, scale;
        int result;
        const char* stored;
    } cases[] = {
        {"12.345", 5, 2, 0, "12.35"},
        {"1234.5", 5, 2, 4033, nullptr},
        {"-99.5", 3, 1, 0, "-99.5"},
        {"1.5", 3, 0, 0, "2"},
        {"1.5", 3, 2, 0, "1.50"},
        // The precision is checked before the rounding only: a value that
        // rounds up into one more integer digit is stored.
        {"-9.85", 1, 0, 0, "-10"},
        {"999.995", 5, 2, 0, "1000.00"},
        {"-9.95", 2, 1, 0, "-10.0"},
        {"999.994", 5, 2, 0, "999.99"},
        {"-10", 1, 0, 4033, nullptr},
        // A free scale keeps the fraction digits that the precision leaves
        // after the integer digits.
        {"12.3456", 5, 255, 0, "12.346"},
        {"0.123456", 3, 255, 0, "0.123"},
        {"12345.5", 5, 255, 0, "12346"},
        {"-12345.5", 5, 255, 0, "-12346"},
        {"1.005", 3, 255, 0, "1.01"},
        {"12.5", 5, 255, 0, "12.5"},
        {"99999.5", 5, 255, 0, "100000"},
        {"123456", 5, 255, 4033, nullptr},
        {"7", 0, 255, 0, "7"},
        {"0.123456", 0, 255, 0, "0.123456"},
        // Any precision, but 5 fraction digits need more than 5 words.
        {"<9*23>", 0, 5, 4033, nullptr},
    };
    for (const Case& c : cases) {
        DskDecimal in = stored(c.text), out;
        std::memset(&out, 0x5A, sizeof out);
        EXPECT_EQ(checkDskDecimal(&in, c.precision, c.scale, &out), c.result) << c.text;
        if (c.stored) {
            EXPECT_EQ(show(Decimal(out)), c.stored) << c.text;
        } else {
            const DskDecimal invalid = invalidForm();
            EXPECT_EQ(std::memcmp(&out, &invalid, sizeof out), 0) << c.text;
        }
        // In place, as callers may pass the value itself.
        DskDecimal same = in;
        EXPECT_EQ(checkDskDecimal(&same, c.precision, c.scale, &same), c.result) << c.text;
        EXPECT_EQ(std::memcmp(&same, &out, sizeof out), 0) << c.text;
    }
}

} // namespace
