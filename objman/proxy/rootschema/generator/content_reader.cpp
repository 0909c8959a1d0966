// Reader of the content file: one element per line, positional words first,
// then options ("name=value" or a bare flag).
#include "content_reader.h"

#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

namespace rootschema {
namespace {

struct Option {
    std::optional<std::string> value; // none: a bare flag
    bool used = false;
};

// The options of one line. Every getter marks its option used; finish()
// reports the ones nobody asked for.
class Options {
public:
    Options(const std::vector<std::string>& words, size_t first, int line, Diagnostics& diagnostics)
        : _line(line), _diagnostics(diagnostics) {
        for (size_t i = first; i < words.size(); ++i) {
            const std::string& word = words[i];
            const size_t eq = word.find('=');
            const std::string name = word.substr(0, eq);
            Option option;
            if (eq != std::string::npos)
                option.value = word.substr(eq + 1);
            if (!_options.emplace(name, option).second)
                _diagnostics.error(_line, "option \"" + name + "\" given twice");
        }
    }

    bool flag(const std::string& name) {
        Option* option = find(name);
        if (!option)
            return false;
        if (option->value)
            _diagnostics.error(_line, "option \"" + name + "\" takes no value");
        return true;
    }

    // A text value; false when absent.
    bool text(const std::string& name, std::string& out) {
        Option* option = find(name);
        if (!option)
            return false;
        if (!option->value || option->value->empty()) {
            _diagnostics.error(_line, "option \"" + name + "\" needs a value");
            return false;
        }
        out = *option->value;
        return true;
    }

    // A name value (at most 30 characters); false when absent.
    bool name(const std::string& option, std::string& out, const std::string& what);

    template <typename T> bool number(const std::string& name, T& out);

    void finish() {
        for (const auto& [name, option] : _options)
            if (!option.used)
                _diagnostics.error(_line, "unknown option \"" + name + "\"");
    }

private:
    Option* find(const std::string& name) {
        auto it = _options.find(name);
        if (it == _options.end())
            return nullptr;
        it->second.used = true;
        return &it->second;
    }

    int _line;
    Diagnostics& _diagnostics;
    std::map<std::string, Option> _options;
};

// Parses an unsigned decimal number that fits T.
template <typename T> bool parseNumber(const std::string& text, T& out) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value > std::numeric_limits<T>::max())
        return false;
    out = static_cast<T>(value);
    return true;
}

bool checkName(const std::string& name, const std::string& what, int line, Diagnostics& diagnostics) {
    if (name.empty()) {
        diagnostics.error(line, what + " is empty");
        return false;
    }
    if (name.size() > kMaxNameLength) {
        diagnostics.error(line, what + " \"" + name + "\" has " + std::to_string(name.size()) +
                                    " characters; at most " + std::to_string(kMaxNameLength) +
                                    " fit");
        return false;
    }
    return true;
}

bool Options::name(const std::string& option, std::string& out, const std::string& what) {
    if (!text(option, out))
        return false;
    return checkName(out, what, _line, _diagnostics);
}

template <typename T> bool Options::number(const std::string& name, T& out) {
    std::string value;
    if (!text(name, value))
        return false;
    if (!parseNumber(value, out)) {
        _diagnostics.error(_line, "option \"" + name + "\" needs a number from 0 to " +
                                      std::to_string(uint64_t(std::numeric_limits<T>::max())));
        return false;
    }
    return true;
}

class Reader {
public:
    Reader(Schema& schema, Diagnostics& diagnostics) : _schema(schema), _diagnostics(diagnostics) {}

    void line(int lineNumber, const std::vector<std::string>& words);

private:
    // The positional words of a line: exactly count of them before the
    // first option (a word holding "=" or a known flag is not counted
    // here; the caller says how many it needs).
    bool positional(const std::vector<std::string>& words, size_t count, const char* form) {
        if (words.size() < count + 1) {
            _diagnostics.error(_line, std::string("expected \"") + form + "\"");
            return false;
        }
        return true;
    }
    bool name(const std::string& word, const std::string& what, std::string& out) {
        out = word;
        return checkName(word, what, _line, _diagnostics);
    }
    template <typename T> bool number(const std::string& word, const std::string& what, T& out) {
        if (parseNumber(word, out))
            return true;
        _diagnostics.error(_line, what + " \"" + word + "\" is not a number from 0 to " +
                                      std::to_string(uint64_t(std::numeric_limits<T>::max())));
        return false;
    }
    Class* currentClass(const std::string& keyword) {
        if (_class < 0) {
            _diagnostics.error(_line, "\"" + keyword + "\" outside a class");
            return nullptr;
        }
        return &_schema.classes[size_t(_class)];
    }

    void readClass(const std::vector<std::string>& words);
    void readProperty(const std::vector<std::string>& words, PropertyKind kind);
    void readMethod(const std::vector<std::string>& words);
    void readParam(const std::vector<std::string>& words);
    void readRoutine(const std::vector<std::string>& words, bool constructor);
    void readKey(const std::vector<std::string>& words);
    void readInverse(const std::vector<std::string>& words);

    Schema& _schema;
    Diagnostics& _diagnostics;
    int _line = 0;
    long _class = -1;  // index of the class that features belong to
    long _method = -1; // index of the method within it that params belong to
};

void Reader::line(int lineNumber, const std::vector<std::string>& words) {
    _line = lineNumber;
    const std::string& keyword = words[0];
    if (keyword == "version") {
        if (!positional(words, 1, "version <text>"))
            return;
        if (!_schema.version.empty())
            _diagnostics.error(_line, "duplicate version");
        _schema.version = words[1];
        if (words[1].size() > kMaxVersionLength)
            _diagnostics.error(_line, "version \"" + words[1] + "\" has more than " +
                                          std::to_string(kMaxVersionLength) + " characters");
        Options(words, 2, _line, _diagnostics).finish();
    } else if (keyword == "schema") {
        if (!positional(words, 1, "schema <name>"))
            return;
        if (!_schema.name.empty())
            _diagnostics.error(_line, "duplicate schema \"" + words[1] + "\"");
        name(words[1], "schema name", _schema.name);
        Options(words, 2, _line, _diagnostics).finish();
    } else if (keyword == "library") {
        if (!positional(words, 1, "library <name>"))
            return;
        std::string library;
        name(words[1], "library name", library);
        _schema.libraries.push_back(library);
        _schema.libraryLines.push_back(_line);
        Options(words, 2, _line, _diagnostics).finish();
    } else if (keyword == "server") {
        if (!positional(words, 1, "server <name> ..."))
            return;
        Server server;
        server.line = _line;
        name(words[1], "server name", server.name);
        Options options(words, 2, _line, _diagnostics);
        if (!options.name("dbLibrary", server.dbLibrary, "database library name"))
            _diagnostics.error(_line, "server \"" + server.name + "\" needs dbLibrary=");
        options.number("location", server.location);
        options.number("port", server.port);
        options.number("connection", server.connection);
        options.name("network", server.network, "network name");
        options.finish();
        _schema.servers.push_back(server);
    } else if (keyword == "database") {
        if (!positional(words, 2, "database <name> <number> server=<server>"))
            return;
        Database database;
        database.line = _line;
        name(words[1], "database name", database.name);
        number(words[2], "database number", database.number);
        Options options(words, 3, _line, _diagnostics);
        if (!options.name("server", database.server, "server name"))
            _diagnostics.error(_line, "database \"" + database.name + "\" needs server=");
        options.finish();
        _schema.databases.push_back(database);
    } else if (keyword == "file") {
        if (!positional(words, 3, "file <database> <name> <number>"))
            return;
        DbFile file;
        file.line = _line;
        name(words[1], "database name", file.database);
        name(words[2], "file name", file.name);
        number(words[3], "file number", file.number);
        Options options(words, 4, _line, _diagnostics);
        file.isDefault = options.flag("default");
        options.finish();
        _schema.files.push_back(file);
    } else if (keyword == "map") {
        if (!positional(words, 3, "map <database> <class> <file>"))
            return;
        ClassMap map;
        map.line = _line;
        name(words[1], "database name", map.database);
        name(words[2], "class name", map.className);
        name(words[3], "file name", map.file);
        Options options(words, 4, _line, _diagnostics);
        options.number("mode", map.mode);
        options.number("remapMode", map.remapMode);
        options.finish();
        _schema.maps.push_back(map);
    } else if (keyword == "primitive") {
        if (!positional(words, 2, "primitive <name> <number>"))
            return;
        Primitive primitive;
        primitive.line = _line;
        name(words[1], "primitive type name", primitive.name);
        number(words[2], "primitive type number", primitive.number);
        Options options(words, 3, _line, _diagnostics);
        options.number("methodBase", primitive.methodBase);
        options.number("access", primitive.access);
        options.number("subAccess", primitive.subAccess);
        options.finish();
        _schema.primitives.push_back(primitive);
    } else if (keyword == "pseudo") {
        if (!positional(words, 2, "pseudo <name> <number>"))
            return;
        PseudoType pseudo;
        pseudo.line = _line;
        name(words[1], "pseudo type name", pseudo.name);
        number(words[2], "pseudo type number", pseudo.number);
        Options options(words, 3, _line, _diagnostics);
        options.number("access", pseudo.access);
        options.number("subAccess", pseudo.subAccess);
        options.finish();
        _schema.pseudoTypes.push_back(pseudo);
    } else if (keyword == "class") {
        readClass(words);
    } else if (keyword == "attr") {
        readProperty(words, PropertyKind::Attribute);
    } else if (keyword == "ref") {
        readProperty(words, PropertyKind::ImplicitRef);
    } else if (keyword == "inv") {
        readProperty(words, PropertyKind::ExplicitRef);
    } else if (keyword == "method") {
        readMethod(words);
    } else if (keyword == "param") {
        readParam(words);
    } else if (keyword == "constructor" || keyword == "destructor") {
        readRoutine(words, keyword == "constructor");
    } else if (keyword == "key") {
        readKey(words);
    } else if (keyword == "inverse") {
        readInverse(words);
    } else {
        _diagnostics.error(_line, "unknown element \"" + keyword + "\"");
    }
}

void Reader::readClass(const std::vector<std::string>& words) {
    _class = -1;
    _method = -1;
    if (!positional(words, 2, "class <name> <number>"))
        return;
    Class cls;
    cls.line = _line;
    name(words[1], "class name", cls.name);
    number(words[2], "class number", cls.number);
    Options options(words, 3, _line, _diagnostics);
    options.name("super", cls.super, "superclass name");
    options.name("members", cls.members, "member type name");
    options.name("meta", cls.meta, "meta class name");
    cls.abstract = options.flag("abstract");
    cls.transient = options.flag("transient");
    cls.final = options.flag("final");
    cls.subschemaFinal = options.flag("subschemaFinal");
    options.number("access", cls.access);
    options.number("subAccess", cls.subAccess);
    options.number("volatility", cls.volatility);
    options.number("persistentAllowed", cls.persistentAllowed);
    options.number("transientAllowed", cls.transientAllowed);
    options.number("sharedTransientAllowed", cls.sharedTransientAllowed);
    options.number("subclassPersistentAllowed", cls.subclassPersistentAllowed);
    options.number("subclassTransientAllowed", cls.subclassTransientAllowed);
    options.number("subclassSharedTransientAllowed", cls.subclassSharedTransientAllowed);
    // Options of collection classes; the builder refuses them elsewhere.
    auto collection = [&](const char* option, bool given) {
        if (given)
            cls.collectionOptions.push_back(option);
    };
    collection("duplicatesAllowed", cls.duplicatesAllowed = options.flag("duplicatesAllowed"));
    collection("maxBlockSize", options.number("maxBlockSize", cls.maxBlockSize));
    collection("maxLogicalBlockSize", options.number("maxLogicalBlockSize", cls.maxLogicalBlockSize));
    collection("blockSize", options.number("blockSize", cls.blockSize));
    collection("loadFactor", options.number("loadFactor", cls.loadFactor));
    collection("expectedPopulation", options.number("expectedPopulation", cls.expectedPopulation));
    options.finish();
    _schema.classes.push_back(cls);
    _class = long(_schema.classes.size()) - 1;
}

void Reader::readProperty(const std::vector<std::string>& words, PropertyKind kind) {
    _method = -1;
    Class* cls = currentClass(words[0]);
    if (!cls || !positional(words, 3, "<kind> <name> <number> <type>"))
        return;
    Property property;
    property.kind = kind;
    property.line = _line;
    name(words[1], "property name", property.name);
    number(words[2], "property number", property.number);
    std::string type = words[3];
    const size_t bracket = type.find('[');
    if (bracket != std::string::npos) {
        uint32_t length = 0;
        if (kind != PropertyKind::Attribute || type.back() != ']' ||
            !parseNumber(type.substr(bracket + 1, type.size() - bracket - 2), length))
            _diagnostics.error(_line, "bad type \"" + type + "\"");
        property.length = length;
        type.erase(bracket);
    }
    name(type, "type name", property.type);
    Options options(words, 4, _line, _diagnostics);
    options.number("ordinal", property.ordinal);
    options.number("access", property.access);
    options.number("subAccess", property.subAccess);
    property.isVirtual = options.flag("virtual");
    if (kind == PropertyKind::ExplicitRef) {
        options.number("updateMode", property.updateMode);
        options.number("kind", property.refKind);
        property.allowTransToPersistRef = options.flag("allowTransToPersistRef");
    }
    options.finish();
    cls->properties.push_back(property);
}

void Reader::readMethod(const std::vector<std::string>& words) {
    _method = -1;
    Class* cls = currentClass(words[0]);
    if (!cls || !positional(words, 2, "method <name> <number>"))
        return;
    Method method;
    method.line = _line;
    name(words[1], "method name", method.name);
    number(words[2], "method number", method.number);
    Options options(words, 3, _line, _diagnostics);
    options.name("returns", method.returns, "return type name");
    options.name("entry", method.entry, "entry point name");
    options.name("library", method.library, "library name");
    options.number("access", method.access);
    options.number("subAccess", method.subAccess);
    method.abstract = options.flag("abstract");
    method.updating = options.flag("updating");
    method.lockReceiver = options.flag("lockReceiver");
    method.final = options.flag("final");
    method.subschemaFinal = options.flag("subschemaFinal");
    method.subschemaCopyFinal = options.flag("subschemaCopyFinal");
    std::string location;
    if (options.text("location", location)) {
        if (location.size() != 1)
            _diagnostics.error(_line, "location \"" + location + "\" is not one character");
        else
            method.location = uint8_t(location[0]);
    }
    options.finish();
    cls->methods.push_back(method);
    _method = long(cls->methods.size()) - 1;
}

void Reader::readParam(const std::vector<std::string>& words) {
    if (_class < 0 || _method < 0) {
        _diagnostics.error(_line, "\"param\" outside a method");
        return;
    }
    if (!positional(words, 2, "param <name> <type>"))
        return;
    Param param;
    param.line = _line;
    name(words[1], "parameter name", param.name);
    name(words[2], "parameter type name", param.type);
    Options options(words, 3, _line, _diagnostics);
    options.number("usage", param.usage);
    options.finish();
    _schema.classes[size_t(_class)].methods[size_t(_method)].params.push_back(param);
}

void Reader::readRoutine(const std::vector<std::string>& words, bool constructor) {
    _method = -1;
    Class* cls = currentClass(words[0]);
    if (!cls || !positional(words, 1, "<constructor|destructor> <entry>"))
        return;
    Routine routine;
    routine.line = _line;
    name(words[1], "entry point name", routine.entry);
    Options options(words, 2, _line, _diagnostics);
    options.name("library", routine.library, "library name");
    options.finish();
    std::optional<Routine>& slot = constructor ? cls->constructor : cls->destructor;
    if (slot)
        _diagnostics.error(_line, std::string("duplicate ") + words[0] + " of class \"" +
                                      cls->name + "\"");
    slot = routine;
}

void Reader::readKey(const std::vector<std::string>& words) {
    _method = -1;
    Class* cls = currentClass(words[0]);
    if (!cls || !positional(words, 1, "key <property>"))
        return;
    Key key;
    key.line = _line;
    name(words[1], "key property name", key.property);
    Options options(words, 2, _line, _diagnostics);
    key.caseInsensitive = options.flag("caseInsensitive");
    options.finish();
    cls->keys.push_back(key);
}

void Reader::readInverse(const std::vector<std::string>& words) {
    _class = -1;
    _method = -1;
    if (!positional(words, 2, "inverse <class>.<reference> <class>.<reference>"))
        return;
    Inverse inverse;
    inverse.line = _line;
    auto split = [&](const std::string& word, std::string& cls, std::string& reference) {
        const size_t dot = word.find('.');
        if (dot == std::string::npos) {
            _diagnostics.error(_line, "\"" + word + "\" is not <class>.<reference>");
            return;
        }
        name(word.substr(0, dot), "class name", cls);
        name(word.substr(dot + 1), "reference name", reference);
    };
    split(words[1], inverse.leftClass, inverse.leftReference);
    split(words[2], inverse.rightClass, inverse.rightReference);
    Options options(words, 3, _line, _diagnostics);
    options.number("kind", inverse.kind);
    options.finish();
    _schema.inverses.push_back(inverse);
}

} // namespace

void readContent(std::istream& in, Schema& schema, Diagnostics& diagnostics) {
    Reader reader(schema, diagnostics);
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        ++number;
        const size_t hash = text.find('#');
        if (hash != std::string::npos)
            text.erase(hash);
        std::istringstream words(text);
        std::vector<std::string> list;
        for (std::string word; words >> word;)
            list.push_back(word);
        if (!list.empty())
            reader.line(number, list);
    }
    if (schema.version.empty())
        diagnostics.error(0, "no version");
    if (schema.name.empty())
        diagnostics.error(0, "no schema");
}

} // namespace rootschema
