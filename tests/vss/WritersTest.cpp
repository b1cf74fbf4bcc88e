// The writer table: what Start copies out of the writers' metadata, what it adds to the backup,
// what Stop reports backed up, and the texts the traced build writes about it.
#include "VssObjectTest.h"

#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

using winsim::ScriptedComponent;
using winsim::ScriptedWriter;

// Only the first field varies between ids; the other fields are fixed, so two ids differ exactly
// when their first field does, and GuidText of Id(0x107) identifies one writer instance.
VSS_ID Id(uint32_t dwData1) { return VSS_ID{dwData1, 0x1234, 0x4321, {1, 2, 3, 4, 5, 6, 7, 8}}; }

// The instance id is Id(0x100 + n) and the writer id is Id(0x200 + n): writer 7 gets Id(0x107) and
// Id(0x207), which the record and AddComponent checks below compare against.
ScriptedWriter Writer(uint32_t n, std::u16string name, std::vector<ScriptedComponent> components) {
    return ScriptedWriter{Id(0x100 + n), Id(0x200 + n), std::move(name), std::move(components)};
}

// Without arguments a component has no logical path at all, which is not the same as an empty one,
// and is a file group.
ScriptedComponent Component(std::u16string name,
                            std::optional<std::u16string> logicalPath = std::nullopt,
                            VSS_COMPONENT_TYPE type = VSS_CT_FILEGROUP) {
    return ScriptedComponent{std::move(name), std::move(logicalPath), type};
}

// Longer than the 511 characters a record keeps, so every text built from it is cut.
const std::u16string k600(600, u'x');
// A writer name of 600 characters is kept as its first 511.
const std::string k511(511, 'x');
// A display path is kept to 511 characters including its leading backslash, which leaves 510 of
// the component's text.
const std::string k510(510, 'x');

// One machine and what the table must hold afterwards, as the traced build writes it:
// "Writer: <name>" and "-> Add Component: <display path>" in table order.
struct WriterCase {
    // Names the generated test and is printed on failure, so each case needs its own name made of
    // characters a test name may hold.
    const char* pszName = "";
    std::vector<ScriptedWriter> writers = {};
    // Runs after the script is installed and before Start, so a forced result it sets applies to
    // the calls Start makes.
    std::function<void()> arrange = [] {};
    bool bCounted = true;  // "Number of Writers: %u" is written
    // Empty means Start must leave the table empty, and then no component may be added or
    // reported.
    std::vector<std::string> table = {};
};

// Failures name the case, not its bytes.
void PrintTo(const WriterCase& c, std::ostream* pStream) { *pStream << c.pszName; }

const std::vector<ScriptedWriter> kThreeWriters = {
    Writer(1, u"One", {Component(u"a"), Component(u"b", u"P")}),
    Writer(2, u"Two", {Component(u"c")}),
    Writer(3, u"Three", {Component(u"d")}),
};

const WriterCase kWriterCases[] = {
    {.pszName = "NoWriters"},
    {.pszName = "WriterWithoutComponents",
     .writers = {Writer(1, u"Empty", {}), Writer(2, u"Full", {Component(u"c")})},
     .table = {"Writer: Empty", "Writer: Full", "-> Add Component: \\c"}},
    {.pszName = "GetFileCountsFails",
     .writers = kThreeWriters,
     .arrange =
         [] {
             // Only writer One is hit: it keeps its name line but none of its components, while
             // Two and Three are read whole and the table goes on.
             winsim::Force({.call = "IVssExamineWriterMetadata::GetFileCounts", .result = E_FAIL});
         },
     .table = {"Writer: One", "Writer: Two", "-> Add Component: \\c", "Writer: Three",
               "-> Add Component: \\d"}},
    {.pszName = "GetComponentInfoFails",
     .writers = kThreeWriters,
     .arrange =
         [] { winsim::Force({.call = "IVssWMComponent::GetComponentInfo", .result = E_FAIL}); },
     .table = {"Writer: One", "-> Add Component: ", "-> Add Component: \\P\\b", "Writer: Two",
               "-> Add Component: \\c", "Writer: Three", "-> Add Component: \\d"}},
    {.pszName = "GetComponentInfoSFalse",
     .writers = kThreeWriters,
     .arrange =
         [] {
             // The second GetComponentInfo call reports S_FALSE after doing its work; b is still
             // kept and added, but with the empty display path that a failed read gives.
             winsim::Force({.call = "IVssWMComponent::GetComponentInfo",
                            .result = S_FALSE,
                            .nth = 2,
                            .doWork = true});
         },
     .table = {"Writer: One", "-> Add Component: \\a", "-> Add Component: ", "Writer: Two",
               "-> Add Component: \\c", "Writer: Three", "-> Add Component: \\d"}},
    {.pszName = "ThirdWriterFails",
     .writers = kThreeWriters,
     .arrange =
         [] {
             // A failure on the third writer empties the whole table, including the two writers
             // already read, so nothing is added or reported, yet Start still returns true.
             winsim::Force(
                 {.call = "IVssBackupComponents::GetWriterMetadata", .result = E_FAIL, .nth = 3});
         }},
    // A success code other than S_OK is a failure too; the interface handed out is released.
    {.pszName = "GetWriterMetadataSFalse",
     .writers = kThreeWriters,
     .arrange =
         [] {
             // Even though the interface is filled in, S_FALSE on the second writer empties the
             // table just as E_FAIL does.
             winsim::Force({.call = "IVssBackupComponents::GetWriterMetadata",
                            .result = S_FALSE,
                            .nth = 2,
                            .doWork = true});
         }},
    {.pszName = "GetIdentityFails",
     .writers = kThreeWriters,
     .arrange =
         [] {
             // Losing the second writer's identity empties the table as well, not just that
             // writer's entry.
             winsim::Force({.call = "IVssExamineWriterMetadata::GetIdentity",
                            .result = E_FAIL,
                            .nth = 2,
                            .doWork = true});
         }},
    {.pszName = "GetComponentFails",
     .writers = kThreeWriters,
     .arrange =
         [] {
             // The third GetComponent call failing also discards everything read before it.
             winsim::Force({.call = "IVssExamineWriterMetadata::GetComponent",
                            .result = E_FAIL,
                            .nth = 3,
                            .doWork = true});
         }},
    {.pszName = "GetWriterMetadataCountFails",
     .writers = kThreeWriters,
     .arrange =
         [] {
             // Without a count, no "Number of Writers" text is written and no writer is read.
             winsim::Force(
                 {.call = "IVssBackupComponents::GetWriterMetadataCount", .result = E_FAIL});
         },
     .bCounted = false},
    // A writer count judged by its sign: a success code other than S_OK still counts.
    {.pszName = "GetWriterMetadataCountSFalse",
     .writers = {Writer(1, u"One", {Component(u"a")})},
     .arrange =
         [] {
             // The S_FALSE count of one is still used, so writer One and its component are read as
             // usual.
             winsim::Force({.call = "IVssBackupComponents::GetWriterMetadataCount",
                            .result = S_FALSE,
                            .doWork = true});
         },
     .table = {"Writer: One", "-> Add Component: \\a"}},
    {.pszName = "DisplayPaths",
     .writers = {Writer(1, u"Paths",
                        {Component(u"Registry"), Component(u"Data", u"Logs\\Daily"),
                         Component(u"Data", u"\\Logs\\"), Component(u"", u"")})},
     .table = {"Writer: Paths", "-> Add Component: \\Registry",
               "-> Add Component: \\Logs\\Daily\\Data", "-> Add Component: \\Logs\\Data",
               "-> Add Component: \\"}},
    {.pszName = "LongTexts",
     .writers = {Writer(1, k600, {Component(k600), Component(u"n", k600)})},
     .table = {"Writer: " + k511, "-> Add Component: \\" + k510, "-> Add Component: \\" + k510}},
    // VSS refusing one component does not stop the others.
    {.pszName = "AddComponentRefused",
     .writers = kThreeWriters,
     .arrange =
         [] {
             // Every AddComponent call is refused, yet all four records stay, each is offered
             // once, and Stop still reports each of them.
             winsim::Force(
                 {.call = "IVssBackupComponents::AddComponent", .result = VSS_E_OBJECT_NOT_FOUND});
         },
     .table = {"Writer: One", "-> Add Component: \\a", "-> Add Component: \\P\\b", "Writer: Two",
               "-> Add Component: \\c", "Writer: Three", "-> Add Component: \\d"}},
};

// A table as lines of the same shape as the trace texts.
std::vector<std::string> LinesOf(const std::vector<WRITER_RECORD>& writers) {
    std::vector<std::string> lines;
    // Each component line follows its own writer's line, the order in which the trace writes them.
    for (const WRITER_RECORD& writer : writers) {
        lines.push_back("Writer: " + Utf8(writer.szWriterName()));
        for (const COMPONENT_RECORD& component : writer.vecComponents)
            lines.push_back("-> Add Component: " + Utf8(component.szFullPath()));
    }
    return lines;
}

// Reads the object's writer table through Access so the table can be compared after Start and
// again after Stop.
class WriterTableTest : public VssObjectTest, public ::testing::WithParamInterface<WriterCase> {
protected:
    std::vector<std::string> TableLines() const { return LinesOf(Access::Writers(Object())); }
    // The number of component records in the table, which must equal both the AddComponent calls
    // made by Start and the SetBackupSucceeded calls made by Stop.
    size_t ComponentCount() const {
        size_t n = 0;
        for (const WRITER_RECORD& writer : Access::Writers(Object()))
            n += writer.vecComponents.size();
        return n;
    }
};

TEST_P(WriterTableTest, StartFillsTheTableAddsEveryComponentAndStopReportsThem) {
    const WriterCase& c = GetParam();
    winsim::VssScript script;
    script.writers = c.writers;
    winsim::SetVss(script);
    c.arrange();

    // Start succeeds in every case, including those in which the table ends up empty.
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1)) << "nothing in the writer table stops Start";
    EXPECT_EQ(TableLines(), c.table);
    const size_t nComponents = ComponentCount();
    // Exactly one AddComponent per kept record: when the table is emptied the count is zero, so
    // writers read before the failure are not added either.
    EXPECT_EQ(CountOf("IVssBackupComponents::AddComponent"), nComponents);

    if constexpr (kTraced) {
        std::vector<std::string> texts;
        // rfind with position 0 is a starts-with test, so only the writer, component and count
        // texts are compared.
        for (const std::string& text : LogTexts())
            if (text.rfind("Writer: ", 0) == 0 || text.rfind("-> Add Component: ", 0) == 0 ||
                text.rfind("Number of Writers: ", 0) == 0)
                texts.push_back(text);
        std::vector<std::string> expected;
        // The count is the script's writer count, for example 3 for kThreeWriters, even in cases
        // where the table is emptied afterwards.
        if (c.bCounted)
            expected.push_back("Number of Writers: " + std::to_string(c.writers.size()));
        expected.insert(expected.end(), c.table.begin(), c.table.end());
        EXPECT_EQ(texts, expected);
    }

    ASSERT_TRUE(m_pVss->Stop());
    // One report per record, including records whose AddComponent was refused.
    EXPECT_EQ(CountOf("IVssBackupComponents::SetBackupSucceeded"), nComponents);
    EXPECT_EQ(TableLines(), c.table) << "Stop leaves the table as it is";
    // Writer names freed, component information given back.
    ExpectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(Machines, WriterTableTest, ::testing::ValuesIn(kWriterCases),
                         [](const ::testing::TestParamInfo<WriterCase>& info) {
                             // The gtest name comes from pszName, for example
                             // Machines/WriterTableTest.NoWriters/NoWriters.
                             return std::string(info.param.pszName);
                         });

using WritersTest = VssObjectTest;

TEST_F(WritersTest, RecordsKeepIdentitiesTypesAndTexts) {
    winsim::VssScript script;
    script.writers = {Writer(
        7, u"Seven",
        {Component(u"db", u"Data\\Main", VSS_CT_DATABASE), Component(u"files", std::nullopt)})};
    winsim::SetVss(script);
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));

    const std::vector<WRITER_RECORD>& writers = Access::Writers(Object());
    ASSERT_EQ(writers.size(), 1u);
    // Writer 7 from the Writer helper, so Id(0x107) as the instance and Id(0x207) as the writer.
    EXPECT_EQ(GuidText(writers[0].idInstance), GuidText(Id(0x107)));
    EXPECT_EQ(GuidText(writers[0].idWriter), GuidText(Id(0x207)));
    ASSERT_EQ(writers[0].vecComponents.size(), 2u);
    const COMPONENT_RECORD& db = writers[0].vecComponents[0];
    EXPECT_EQ(db.ct, VSS_CT_DATABASE);
    EXPECT_EQ(Utf8(db.szComponentName()), "db");
    EXPECT_EQ(Utf8(db.szLogicalPath()), "Data\\Main");
    const COMPONENT_RECORD& files = writers[0].vecComponents[1];
    EXPECT_EQ(files.ct, VSS_CT_FILEGROUP);
    // A component given no logical path gets the empty text, the same as an empty path would.
    EXPECT_EQ(Utf8(files.szLogicalPath()), "") << "no logical path is the empty text";

    std::vector<winsim::Call> adds = CallsTo("IVssBackupComponents::AddComponent");
    ASSERT_EQ(adds.size(), 2u);
    // The arguments are instance id, writer id, component type as a number, logical path and name;
    // VSS_CT_DATABASE is 1 and VSS_CT_FILEGROUP is 2.
    EXPECT_EQ(adds[0].args, (std::vector<std::string>{GuidText(Id(0x107)), GuidText(Id(0x207)), "1",
                                                      "Data\\Main", "db"}));
    EXPECT_EQ(adds[1].args, (std::vector<std::string>{GuidText(Id(0x107)), GuidText(Id(0x207)), "2",
                                                      "", "files"}));
    EXPECT_TRUE(m_pVss->Stop());
}

// With the component's information unreadable, the record still goes in with type 0 and empty path
// and name, and it is both added and reported just like a readable one.
TEST_F(WritersTest, UnreadableComponentIsAddedWithEmptyTextsAndTypeZero) {
    winsim::VssScript script;
    script.writers = {Writer(1, u"One", {Component(u"a", u"P", VSS_CT_DATABASE)})};
    winsim::SetVss(script);
    winsim::Force({.call = "IVssWMComponent::GetComponentInfo", .result = E_FAIL});
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    std::vector<winsim::Call> adds = CallsTo("IVssBackupComponents::AddComponent");
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0].args,
              (std::vector<std::string>{GuidText(Id(0x101)), GuidText(Id(0x201)), "0", "", ""}));
    ASSERT_TRUE(m_pVss->Stop());
    std::vector<winsim::Call> reports = CallsTo("IVssBackupComponents::SetBackupSucceeded");
    ASSERT_EQ(reports.size(), 1u);
    // Reports carry the same five values as the add, plus the outcome, which is true here.
    EXPECT_EQ(reports[0].args, (std::vector<std::string>{GuidText(Id(0x101)), GuidText(Id(0x201)),
                                                         "0", "", "", "true"}));
}

// Each text is kept up to its 511th character: one of 511 whole, a longer one cut there, and
// VSS receives the texts as kept.
TEST_F(WritersTest, TextsAreKeptUpToTheir511thCharacter) {
    // Lengths on both sides of the 511 cut; the appended "n" or "p" survives only while the text
    // is at most 510 characters, so at 510 the component name is whole and at 511 it is cut off.
    const size_t acchLengths[] = {0, 1, 510, 511, 512, 600, 5000};
    winsim::VssScript script;
    for (size_t i = 0; i < std::size(acchLengths); ++i) {
        // Writer i uses letter 'a' + i, so each writer's texts differ from the others' and a
        // mix-up between records shows.
        const std::u16string text(acchLengths[i], static_cast<char16_t>(u'a' + i));
        script.writers.push_back(
            Writer(static_cast<uint32_t>(i), text, {Component(text + u"n", text + u"p")}));
    }
    winsim::SetVss(script);
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));

    const std::vector<WRITER_RECORD>& writers = Access::Writers(Object());
    ASSERT_EQ(writers.size(), std::size(acchLengths));
    const std::vector<winsim::Call> adds = CallsTo("IVssBackupComponents::AddComponent");
    ASSERT_EQ(adds.size(), std::size(acchLengths));
    for (size_t i = 0; i < std::size(acchLengths); ++i) {
        SCOPED_TRACE(std::to_string(acchLengths[i]) + " characters");
        const std::string text(acchLengths[i], static_cast<char>('a' + i));
        // The writer name is the raw text; the name and path add one character first and are then
        // cut to 511.
        const std::string kept = text.substr(0, 511);
        const std::string name = (text + "n").substr(0, 511);
        const std::string path = (text + "p").substr(0, 511);
        EXPECT_EQ(Utf8(writers[i].szWriterName()), kept);
        ASSERT_EQ(writers[i].vecComponents.size(), 1u);
        const COMPONENT_RECORD& component = writers[i].vecComponents[0];
        EXPECT_EQ(Utf8(component.szComponentName()), name);
        EXPECT_EQ(Utf8(component.szLogicalPath()), path);
        // Argument 3 is the logical path and argument 4 is the name, as the AddComponent call
        // received them.
        EXPECT_EQ(adds[i].args[3], path);
        EXPECT_EQ(adds[i].args[4], name);
    }
    ASSERT_TRUE(m_pVss->Stop());
    const std::vector<winsim::Call> reports = CallsTo("IVssBackupComponents::SetBackupSucceeded");
    ASSERT_EQ(reports.size(), adds.size());
    for (size_t i = 0; i < reports.size(); ++i) {
        // Stop reports the same kept texts that Start added.
        EXPECT_EQ(reports[i].args[3], adds[i].args[3]);
        EXPECT_EQ(reports[i].args[4], adds[i].args[4]);
    }
}

// Records are values: a new one is empty, a copy keeps its texts after the original is gone,
// and an assignment replaces the texts it held.
TEST_F(WritersTest, RecordsAreValues) {
    // A default-built record has empty texts, no components and GUID_NULL, with no Start needed.
    const WRITER_RECORD fresh;
    EXPECT_EQ(Utf8(fresh.szWriterName()), "");
    EXPECT_TRUE(fresh.vecComponents.empty());
    EXPECT_EQ(GuidText(fresh.idInstance), GuidText(GUID_NULL));
    const COMPONENT_RECORD component;
    EXPECT_EQ(Utf8(component.szComponentName()), "");
    EXPECT_EQ(Utf8(component.szLogicalPath()), "");
    EXPECT_EQ(Utf8(component.szFullPath()), "");
    EXPECT_EQ(component.ct, VSS_CT_UNDEFINED);

    winsim::VssScript script;
    script.writers = kThreeWriters;
    winsim::SetVss(script);
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    const std::vector<std::string> lines = LinesOf(Access::Writers(Object()));
    // The copy is taken before Stop and before the object is released, so its texts must outlive
    // the object's own table.
    std::vector<WRITER_RECORD> copy = Access::Writers(Object());
    ASSERT_TRUE(m_pVss->Stop());
    ReleaseObject();  // the object's table goes with it
    EXPECT_EQ(LinesOf(copy), lines);

    // Assigned over records that hold texts of their own, and onto itself.
    std::vector<WRITER_RECORD> assigned(3);
    // Each record is assigned over one that already holds texts, reversing the writer order.
    assigned[0] = copy[2];
    assigned[1] = copy[1];
    assigned[2] = copy[0];
    const std::vector<WRITER_RECORD>& same = assigned;
    // Self-assignment through a const alias must leave the record intact.
    assigned[0] = same[0];
    copy = assigned;
    EXPECT_EQ(LinesOf(copy),
              (std::vector<std::string>{"Writer: Three", "-> Add Component: \\d", "Writer: Two",
                                        "-> Add Component: \\c", "Writer: One",
                                        "-> Add Component: \\a", "-> Add Component: \\P\\b"}));
    // The last writer's second component still has its separate logical path and name, not just
    // the combined display path.
    EXPECT_EQ(Utf8(copy[2].vecComponents[1].szLogicalPath()), "P");
    EXPECT_EQ(Utf8(copy[2].vecComponents[1].szComponentName()), "b");

    // A moved record takes the texts along.
    const WRITER_RECORD moved = std::move(assigned[2]);
    EXPECT_EQ(Utf8(moved.szWriterName()), "One");
    EXPECT_EQ(Utf8(moved.vecComponents[1].szFullPath()), "\\P\\b");
}

// Runs on the fixture's default machine, which yields four writer records and six reports.
TEST_F(WritersTest, StartStopStartKeepsBothRunsRecords) {
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    ASSERT_TRUE(m_pVss->Stop());
    ASSERT_EQ(Access::Writers(Object()).size(), 4u);
    std::vector<std::vector<std::string>> expected;
    for (const winsim::Call& call : CallsTo("IVssBackupComponents::SetBackupSucceeded"))
        expected.push_back(call.args);
    ASSERT_EQ(expected.size(), 6u);

    // The second run meets another machine, so each run's records can be told apart.
    winsim::VssScript script;
    script.writers = {Writer(9, u"Nine", {Component(u"z")})};
    winsim::SetVss(script);
    winsim::ClearCalls();
    // The second Start keeps the first run's records and adds the new writer, making 5 writers and
    // 7 records; AddComponent is called for all 7 again, since the calls were cleared before it.
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    EXPECT_EQ(Access::Writers(Object()).size(), 5u);
    EXPECT_EQ(CountOf("IVssBackupComponents::AddComponent"), 7u);
    ASSERT_TRUE(m_pVss->Stop());

    // The first run's records stay in front, the second run's follow.
    expected.push_back({GuidText(Id(0x109)), GuidText(Id(0x209)), "2", "", "z", "true"});
    std::vector<std::vector<std::string>> reported;
    for (const winsim::Call& call : CallsTo("IVssBackupComponents::SetBackupSucceeded"))
        reported.push_back(call.args);
    EXPECT_EQ(reported, expected);
}

TEST_F(WritersTest, FailingWriterEmptiesEarlierRunsRecordsToo) {
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    ASSERT_TRUE(m_pVss->Stop());
    ASSERT_EQ(Access::Writers(Object()).size(), 4u);

    // A failure on the second writer during the second Start empties the table, including the four
    // records from the first run, so Stop has nothing to report.
    winsim::Force({.call = "IVssBackupComponents::GetWriterMetadata", .result = E_FAIL, .nth = 2});
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    EXPECT_TRUE(Access::Writers(Object()).empty());
    winsim::ClearCalls();
    ASSERT_TRUE(m_pVss->Stop());
    EXPECT_EQ(CountOf("IVssBackupComponents::SetBackupSucceeded"), 0u);
}

}  // namespace
