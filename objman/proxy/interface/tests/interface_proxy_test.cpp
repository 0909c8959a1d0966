// raiseAssertException's messages, item and raise (none while unwinding),
// and the interface proxy's superinterface walk (each once, circles end)
// and its answers when a send fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "dsk_proxies.h"
#include "fake_kernel_agents.h"
#include "fake_schema_tree.h"
#include "kelp_test_log.h"
#include "kom.h"
#include "kom_assert_exception.h"
#include "kom_coll.h"
#include "komscm_defines.h"

namespace {

using kelptest::FakeProcessAgent;
using kelptest::FakeSchemaTree;
using kelptest::memberOids;
using kelptest::oidText;
using kelptest::SignedOnTree;
using Oids = std::vector<std::string>;

// The lines this process wrote to the process log while the capture lived
// (other test programs may write to the same log at the same time).
std::vector<std::string> linesOf(const kelptest::LogCapture& capture) {
    std::istringstream text(capture.text());
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

class InterfaceProxyTest : public ::testing::Test {
protected:
    // The text the report wrote into the exception's property.
    std::string written(const KomClassFeatureLevel& property) {
        const std::string feature = std::to_string(property.classNo) + ":" +
                                    std::to_string(property.featureNo) + ":" +
                                    std::to_string(property.level) + ",";
        for (const std::string& call : agent_->log.callsOf("setProperty")) {
            const size_t at = call.find(feature);
            if (at == std::string::npos) continue;
            const size_t open = call.find('"', at);
            const size_t close = call.rfind('"');
            if (open != std::string::npos && close > open)
                return call.substr(open + 1, close - open - 1);
        }
        return "<not written>";
    }

    SignedOnTree session_;
    FakeProcessAgent* agent_ = session_.agent;
    FakeSchemaTree* tree_ = session_.tree.get();
};

TEST_F(InterfaceProxyTest, AssertionMessagesByKind) {
    struct Case {
        uint8_t kind;
        const char* message;
        const char* raisedKind;
    };
    const Case cases[] = {
        {0, "Internal Precondition contract error: (size > 0) in komobj, File coll.cpp, Line 12", ",0,"},
        {1, "Internal error: (size > 0) in komobj, File coll.cpp, Line 12", ",1,"},
        {2, "Internal Postcondition contract error: (size > 0) in komobj, File coll.cpp, Line 12", ",2,"},
        {7, "*** Unknown internal error type ***: (7): (size > 0) in komobj, File coll.cpp, Line 12",
         ",1,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        agent_->log.clear();
        const kelptest::LogCapture capture;
        raiseAssertException(c.kind, "size > 0", "komobj", "coll.cpp", 12);
        const std::vector<std::string> lines = linesOf(capture);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
        EXPECT_EQ(written(PRP_Exception_extendedErrorText), c.message);
        EXPECT_EQ(written(PRP_Exception_errorItem), "Internal error in komobj");
        const auto raises = agent_->log.callsOf("raiseExceptionObject");
        ASSERT_EQ(raises.size(), 1u);
        EXPECT_NE(raises[0].find(c.raisedKind), std::string::npos) << raises[0];
        // A transient FatalError.
        EXPECT_EQ(raises[0].find("raiseExceptionObject(" +
                                 std::to_string(transientClassIdOf(173)) + "."),
                  0u)
            << raises[0];
    }
    bool codeWritten = false;
    for (const std::string& call : agent_->log.callsOf("setProperty"))
        if (call.find("171:5:2,1415,") != std::string::npos) codeWritten = true;
    EXPECT_TRUE(codeWritten);
}

TEST_F(InterfaceProxyTest, ErrorItemKeepsSixtyCharacters) {
    const std::string module(50, 'm');
    raiseAssertException(KomAssertInternal, "x", module.c_str(), "f.cpp", 1);
    const std::string item = written(PRP_Exception_errorItem);
    EXPECT_EQ(item.size(), 60u);
    EXPECT_EQ(item, ("Internal error in " + module).substr(0, 60));
}

TEST_F(InterfaceProxyTest, NothingRaisedWhileUnwinding) {
    agent_->unwinding = true;
    const kelptest::LogCapture capture;
    raiseAssertException(KomAssertInternal, "x", "komobj", "f.cpp", 3);
    const std::vector<std::string> lines = linesOf(capture);
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("Internal error: (x) in komobj, File f.cpp, Line 3"), std::string::npos);
    EXPECT_NE(lines[1].find("Exception not raised: an Exception is already unwinding"),
              std::string::npos);
    EXPECT_TRUE(agent_->log.callsOf("raiseExceptionObject").empty());
    EXPECT_TRUE(agent_->log.callsOf("createObject").empty());
}

TEST_F(InterfaceProxyTest, SuperinterfacesEachOnceAndCirclesEnd) {
    auto interface = [&] { return tree_->object(8); };
    auto extend = [&](const DskObjectId& sub, const DskObjectId& super) {
        tree_->appendTo(sub, PRP_KelpInterface_superinterfaces, super);
    };
    // A diamond: the shared superinterface once, before those extending it.
    const DskObjectId top = interface(), left = interface(), right = interface(),
                      bottom = interface();
    extend(bottom, left);
    extend(bottom, right);
    extend(left, top);
    extend(right, top);
    OrderedKomColl all;
    ASSERT_EQ(DskKelpInterface(bottom).getAllSuperinterfaces(all), 0);
    EXPECT_EQ(memberOids(all), (Oids{oidText(top), oidText(left), oidText(right)}));

    // A circle back to the start ends, each listed once.
    const DskObjectId a = interface(), b = interface(), c = interface();
    extend(a, b);
    extend(b, c);
    extend(c, a);
    OrderedKomColl circle;
    ASSERT_EQ(DskKelpInterface(a).getAllSuperinterfaces(circle), 0);
    EXPECT_EQ(memberOids(circle), (Oids{oidText(c), oidText(b)}));
    // A circle that does not pass through the start ends too.
    const DskObjectId start = interface();
    extend(start, b);
    OrderedKomColl fromOutside;
    ASSERT_EQ(DskKelpInterface(start).getAllSuperinterfaces(fromOutside), 0);
    EXPECT_EQ(memberOids(fromOutside), (Oids{oidText(a), oidText(c), oidText(b)}));
}

TEST_F(InterfaceProxyTest, ExtendsAnswersFalseWhenTheSendFails) {
    const DskObjectId one = tree_->object(8), other = tree_->object(8);
    DskParam yes{};
    yes.header.format = DSKBOOLEAN;
    yes.body.boolean = 1;
    agent_->answers["extends"] = yes;
    const DskKelpInterface otherProxy(other);
    EXPECT_TRUE(DskKelpInterface(one).extends(&otherProxy));
    agent_->failWith["sendMessage"] = KOM_ERR_OBJECT_NOT_FOUND;
    EXPECT_FALSE(DskKelpInterface(one).extends(&otherProxy));
    agent_->failWith.clear();
    // The flag travels as a Boolean even when false.
    std::vector<std::string> entries;
    agent_->onMessage = [&](const DskObjectId&, const std::string& message, DskParam* parameters,
                            DskParam*, int&) {
        if (message == "_remSuperinterfaceByName" && parameters &&
            parameters->header.format == DSKPARAMLIST)
            for (uint32_t i = 0; i < parameters->body.parameterList.entries; ++i)
                entries.push_back(kelptest::describeCell(parameters->body.parameterList.param[i]) +
                                  "#" +
                                  std::to_string(parameters->body.parameterList.param[i]->header.format));
        return false;
    };
    ASSERT_EQ(DskKelpInterface(one).remSuperinterfaceByName("Base", false), 0);
    EXPECT_EQ(entries, (std::vector<std::string>{"\"Base\"#" + std::to_string(DSKCSTRING),
                                                 "false#" + std::to_string(DSKBOOLEAN)}));
}

} // namespace
