// A push to several shops: a shop whose table lacks a column and one whose
// server does not answer hold back no other; each reachable shop's table
// holds the snapshot; the report, dry run, refused rows and exit status.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <map>

#include "shops/PushCommand.h"
#include "shops/ShopFixture.h"
#include "support/CaseName.h"
#include "sync/core/Journal.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

/// Remembers each shop's end and the order of starts and ends.
class RecordingEvents : public PushEvents {
public:
    void ShopStarted(const std::string& shop) override { said.push_back("start " + shop); }
    void ShopFinished(const ShopOutcome& s) override {
        said.push_back("end " + s.Shop);
        // Counted rather than flagged, so a shop reported as ended twice shows up as 2, and one
        // never reported reads as 0.
        ++finished[s.Shop];
    }
    std::vector<std::string> said;
    std::map<std::string, int> finished;
};

// The result refers into `r`, so the report must outlive it. An unknown name throws, which ends
// the test instead of comparing against some other shop.
const ShopOutcome& Outcome(const PushReport& r, const std::string& shop) {
    for (const ShopOutcome& s : r.Shops)
        if (s.Shop == shop) return s;
    throw std::runtime_error("no shop " + shop + " in the report");
}

QJsonObject ReadJson(const std::string& path) {
    QJsonParseError e{};
    // A parse error is recorded as a failure and leaves the document null, so the caller gets an
    // empty object and its own checks fail as well.
    QJsonDocument d = QJsonDocument::fromJson(QByteArray::fromStdString(ReadFile(path)), &e);
    EXPECT_EQ(e.error, QJsonParseError::NoError) << e.errorString().toStdString();
    return d.object();
}

struct JobsCase {
    const char* name;
    int jobs;
};

// One body with one set of expectations runs for each number of jobs, so the outcome may not
// depend on how the shops' runs overlap.
class PushJobsTest : public ShopsFixture, public testing::WithParamInterface<JobsCase> {};

TEST_P(PushJobsTest, EveryReachableShopHoldsTheSnapshotTheOthersAreReported) {
    ShopsFile file = LoadShopsFile(shopsFile_);
    // With neither names nor groups given, the selection is the whole file: north1, north2, south1
    // and gone.
    std::vector<Shop> shops = SelectShops(file, {}, {});
    PushOptions o = Keyed();
    o.Jobs = GetParam().jobs;
    RecordingEvents events;
    PushReport r = RunPush(NewPushReport(shops, Snap(), o, shopsFile_), shops, Snap(), o, events);

    const ShopOutcome &n1 = Outcome(r, "north1"), &n2 = Outcome(r, "north2"), &s1 = Outcome(r, "south1"),
                      &gone = Outcome(r, "gone");
    EXPECT_EQ(ShopStateName(n1.State), std::string("done")) << n1.Message;
    // north1 starts with two of the snapshot's keys: K001 with other values, which is updated, and
    // K002 as the snapshot has it, which is left. With 50 rows that makes 48 + 1 + 1.
    EXPECT_EQ(n1.Inserted, kRows - 2);
    EXPECT_EQ(n1.Updated, 1);
    EXPECT_EQ(n1.Unchanged, 1);
    EXPECT_EQ(ShopStateName(n2.State), std::string("done")) << n2.Message;
    EXPECT_EQ(n2.Inserted, kRows);
    EXPECT_EQ(ShopStateName(s1.State), std::string("failed"));
    EXPECT_EQ(s1.Message, "table ITEMS has no column PRICE; nothing was written");
    EXPECT_EQ(ShopStateName(gone.State), std::string("unreachable"));
    // Firebird's own wording for a connection that fails; a fragment is matched because the full
    // message goes on to name the host.
    EXPECT_NE(gone.Message.find("Unable to complete network request"), std::string::npos) << gone.Message;
    for (const char* shop : {"north1", "north2"}) {
        // The two figures are the rows that match the snapshot and the rows in the table; both
        // equal to kRows means none is lacking and none is extra.
        EXPECT_EQ(SnapshotRowsIn(shop, kRows), std::to_string(kRows) + "," + std::to_string(kRows) + ";")
            << shop;
        const ShopOutcome& s = Outcome(r, shop);
        // Fatal, because the path is opened on the next line.
        ASSERT_FALSE(s.Journal.empty()) << shop;
        JournalContents j = ReadJournal(s.Journal);
        EXPECT_EQ(j.Header.Table, "ITEMS");
        EXPECT_EQ(j.Header.Database, Database(shop)) << "each shop's journal names its own database";
    }
    EXPECT_EQ(ShopRows("south1", "SELECT ID, NAME FROM ITEMS"), "K001,old;") << "nothing written";
    EXPECT_TRUE(s1.Journal.empty());
    EXPECT_FALSE(AllClean(r));
    // Shops that fail or cannot be reached must be reported as ended too, and just once.
    for (const char* shop : {"north1", "north2", "south1", "gone"})
        EXPECT_EQ(events.finished[shop], 1) << shop;

    // The report on disk is the one returned, and valid JSON of the agreed form.
    QJsonObject j = ReadJson(o.ReportFile);
    EXPECT_EQ(j["run"].toString().toStdString(), r.Run);
    EXPECT_EQ(j["table"].toString(), "ITEMS");
    EXPECT_EQ(j["keys"].toArray(), QJsonArray({"ID"}));
    QJsonArray shopsJson = j["shops"].toArray();
    ASSERT_EQ(shopsJson.size(), 4);
    // Entries are looked up by name, so their order in the file does not matter; a name the
    // returned report lacks makes Outcome throw.
    for (const QJsonValue& v : shopsJson) {
        QJsonObject s = v.toObject();
        const ShopOutcome& want = Outcome(r, s["shop"].toString().toStdString());
        EXPECT_EQ(s["state"].toString().toStdString(), ShopStateName(want.State));
        EXPECT_EQ(s["inserted"].toInt(), want.Inserted);
        EXPECT_EQ(s["updated"].toInt(), want.Updated);
        EXPECT_EQ(s["unchanged"].toInt(), want.Unchanged);
        EXPECT_EQ(s["refused"].toInt(), want.Refused);
        EXPECT_EQ(s["conflicts"].toInt(), want.Conflicts);
        EXPECT_EQ(s["journal"].toString().toStdString(), want.Journal);
        EXPECT_EQ(s["message"].toString().toStdString(), want.Message);
    }
}

// Four jobs are as many as there are shops, so none has to wait for another to end.
INSTANTIATE_TEST_SUITE_P(Jobs, PushJobsTest,
                         testing::Values(JobsCase{"one_at_a_time", 1}, JobsCase{"four", 4}), CaseName());

TEST_F(ShopsFixture, ADryRunCountsWhatTheShopHoldsAndWritesNothing) {
    ShopsFile file = LoadShopsFile(shopsFile_);
    // The third argument picks by group: "north" brings in north1 and north2 and leaves out the
    // two shops that cannot succeed.
    std::vector<Shop> shops = SelectShops(file, {}, {"north"});
    PushOptions o = Keyed();
    o.DryRun = true;
    PushEvents quiet;
    PushReport r = RunPush(NewPushReport(shops, Snap(), o, shopsFile_), shops, Snap(), o, quiet);
    // The database's own answer: snapshot keys it lacks, holds as the snapshot does, holds otherwise.
    const std::string truth = ShopRows(
        "north1",
        "SELECT " + std::to_string(kRows) +
            " - COUNT(*), SUM(IIF(NAME = 'n' || CAST(SUBSTRING(ID FROM 2) AS INTEGER) AND PRICE = 10 * "
            "CAST(SUBSTRING(ID FROM 2) AS INTEGER), 1, 0)), SUM(IIF(NAME = 'n' || CAST(SUBSTRING(ID "
            "FROM 2) AS INTEGER) AND PRICE = 10 * CAST(SUBSTRING(ID FROM 2) AS INTEGER), 0, 1)) FROM "
            "ITEMS");
    const ShopOutcome& n1 = Outcome(r, "north1");
    // Put in the order of the query's columns: lacking, same, different. For north1, which holds
    // K001 and K002, that is "48,1,1;" with 50 rows.
    EXPECT_EQ(std::to_string(n1.Inserted) + "," + std::to_string(n1.Unchanged) + "," +
                  std::to_string(n1.Updated) + ";",
              truth);
    EXPECT_EQ(Outcome(r, "north2").Inserted, kRows);
    // Counted after the run: north1 still has its two rows and north2 none, although inserts were
    // announced for both.
    EXPECT_EQ(ShopRows("north1", "SELECT COUNT(*) FROM ITEMS"), "2;");
    EXPECT_EQ(ShopRows("north2", "SELECT COUNT(*) FROM ITEMS"), "0;");
    EXPECT_TRUE(n1.Journal.empty());
    EXPECT_FALSE(std::filesystem::exists(o.JournalFolder)) << "a dry run keeps no journal";
    EXPECT_TRUE(AllClean(r));
}

TEST_F(ShopsFixture, RefusedRowsAreCountedAndKeptPerShop) {
    std::vector<std::vector<Variant>> rows{ItemRow(1), ItemRow(2), ItemRow(3)};
    rows[1][1] = Variant::FromString(std::string(30, 'x')); // NAME holds 20 characters
    FillTable(snapshot_, ItemDefs(), rows);
    ShopsFile file = LoadShopsFile(shopsFile_);
    std::vector<Shop> shops = SelectShops(file, {"north2"}, {});
    PushOptions o = Keyed();
    PushEvents quiet;
    PushReport r = RunPush(NewPushReport(shops, Snap(), o, shopsFile_), shops, Snap(), o, quiet);
    const ShopOutcome& n2 = Outcome(r, "north2");
    // A refused row does not fail its shop: the state is still done, and the refusal shows in the
    // count, the message and AllClean.
    EXPECT_EQ(ShopStateName(n2.State), std::string("done"));
    EXPECT_EQ(n2.Inserted, 2);
    EXPECT_EQ(n2.Refused, 1);
    // Rows are numbered from 1 in the message, so rows[1] is "row 2".
    EXPECT_NE(n2.Message.find("row 2"), std::string::npos) << n2.Message;
    ASSERT_FALSE(n2.Rejects.empty());
    // The refused rows are kept as a snapshot file of their own, which can be loaded like any
    // other.
    TClientDataSet kept("kept");
    kept.LoadFromFile(n2.Rejects);
    ASSERT_EQ(kept.RecordCount(), 1);
    EXPECT_EQ(kept.FieldByName("ID").AsString(), "K002");
    EXPECT_FALSE(AllClean(r));
    // K003 comes after the refused row and is still written.
    EXPECT_EQ(ShopRows("north2", "SELECT ID FROM ITEMS ORDER BY ID"), "K001;K003;");
}

TEST_F(ShopsFixture, WithoutComparisonATableWithRowsNeedsYes) {
    ShopsFile file = LoadShopsFile(shopsFile_);
    std::vector<Shop> shops = SelectShops(file, {"north1", "north2"}, {});
    PushOptions o = Keyed();
    // Keyed() sets key columns, which belong to a push that compares; the command refuses the two
    // together, as the case keys_and_no_compare shows.
    o.Keys.clear();
    o.NoCompare = true;
    FillSnapshot(3);
    // K001..K003 would collide with north1's keys: delete them there first.
    PushEvents quiet;
    // Leaves north1 with the single row X1: the table is not empty, yet none of its keys is in the
    // snapshot.
    Exec("north1",
         "DELETE FROM ITEMS WHERE ID IN ('K001', 'K002'); INSERT INTO ITEMS VALUES ('X1', 'other', 5);");
    PushReport no = RunPush(NewPushReport(shops, Snap(), o, shopsFile_), shops, Snap(), o, quiet);
    EXPECT_EQ(ShopStateName(Outcome(no, "north1").State), std::string("stopped"));
    EXPECT_NE(Outcome(no, "north1").Message.find("add --yes"), std::string::npos);
    EXPECT_EQ(ShopStateName(Outcome(no, "north2").State), std::string("done"))
        << "an empty table asks nothing";
    // Still X1 alone: the push stopped before its first insert.
    EXPECT_EQ(ShopRows("north1", "SELECT COUNT(*) FROM ITEMS"), "1;");
    o.Yes = true;
    // north2 is left out this time because it already holds K001 to K003 from the first run, and
    // inserting them again without comparison would collide.
    shops = SelectShops(file, {"north1"}, {});
    PushReport yes = RunPush(NewPushReport(shops, Snap(), o, shopsFile_), shops, Snap(), o, quiet);
    EXPECT_EQ(ShopStateName(Outcome(yes, "north1").State), std::string("done"));
    EXPECT_EQ(Outcome(yes, "north1").Inserted, 3);
    // Three snapshot rows plus X1, which the push leaves in place.
    EXPECT_EQ(SnapshotRowsIn("north1", 3), "3,4;");
}

TEST_F(ShopsFixture, AServerThatNeverAnswersIsUnreachableAfterItsTimeout) {
    // Listening, so the connect itself succeeds; nothing ever answers it.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one at bind; getsockname then writes the chosen
    // port back into `a` for the shops file.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    WriteFile(shopsFile_, ReadFile(shopsFile_) + "[silent]\nDatabase=127.0.0.1/" +
                              std::to_string(ntohs(a.sin_port)) + ":/nowhere.fdb\nConnection Timeout=2\n");
    ShopsFile file = LoadShopsFile(shopsFile_);
    std::vector<Shop> shops = SelectShops(file, {"silent", "north2"}, {});
    PushOptions o = Keyed();
    // With two jobs, north2 need not wait for the silent server to time out.
    o.Jobs = 2;
    PushEvents quiet;
    // The listener is closed only after this returns; closed earlier, the connection would be
    // refused instead of left waiting.
    PushReport r = RunPush(NewPushReport(shops, Snap(), o, shopsFile_), shops, Snap(), o, quiet);
    ::close(listener);
    const ShopOutcome& silent = Outcome(r, "silent");
    EXPECT_EQ(ShopStateName(silent.State), std::string("unreachable")) << silent.Message;
    // A refused connection would be unreachable as well, so the elapsed time is what proves the
    // wait. The bound lies a little under the 2 seconds set, to allow for coarse timing.
    EXPECT_GE(silent.Seconds, 1.5) << "the timeout the shops file gives";
    EXPECT_EQ(ShopStateName(Outcome(r, "north2").State), std::string("done"));
    EXPECT_EQ(SnapshotRowsIn("north2", kRows), std::to_string(kRows) + "," + std::to_string(kRows) + ";");
}

// ------------------------------------------------------------------ the command

struct ExitCase {
    const char* name;
    std::string arguments; // after "push items.cds"
    int status;
    // Left out, and so 0, in the cases with status 2, which return before the summary is looked
    // at.
    size_t shops; // lines of the summary after its header
};

// GoogleTest finds this overload through the type's namespace and names the case in its output
// instead of dumping the struct's bytes.
void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.name;
}

void PrintTo(const JobsCase& c, std::ostream* os) {
    *os << c.name;
}

class PushCommandTest : public ShopsFixture, public testing::WithParamInterface<ExitCase> {};

TEST_P(PushCommandTest, ExitStatusSaysWhetherEveryShopIsDoneClean) {
    snapshot_.SaveToFile(dir_.file("items.cds"));
    const std::string out = dir_.file("out.txt"), err = dir_.file("err.txt");
    int status = -1;
    // Run from the test's folder, so the relative names in the arguments land there, and with
    // XDG_DATA_HOME pointing there too, so the program's data stays out of the user's own.
    CommandOutput("cd " + dir_.path().string() + " && XDG_DATA_HOME=" + dir_.file("data") + " " +
                      TABWELL_BINARY_DIR + "/tabwell push items.cds --shops shops.ini " +
                      GetParam().arguments + " >" + out + " 2>" + err,
                  &status);
    // WEXITSTATUS means something only after a normal exit, so a death by signal ends the test
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    const std::string said = ReadFile(out) + ReadFile(err);
    EXPECT_EQ(WEXITSTATUS(status), GetParam().status) << said;
    EXPECT_EQ(said.find(kPasswordMark), std::string::npos);
    // Searching for an empty string succeeds at position 0, so without this guard a run with no
    // password would fail.
    if (!password_.empty()) EXPECT_EQ(said.find(password_), std::string::npos) << "the password was printed";
    if (GetParam().status == 2) {
        EXPECT_NE(said.find("usage:"), std::string::npos) << said;
        return;
    }
    // The summary: a header, then a line per shop.
    const std::string summary = ReadFile(out);
    // rfind with position 0 matches at the start alone, so this is a test for the prefix.
    EXPECT_EQ(summary.rfind("shop ", 0), 0u) << summary;
    // Standard output alone is counted, so messages on the error stream do not add lines. For
    // every_shop that is 4 shops and a header, 5 lines.
    EXPECT_EQ(static_cast<size_t>(std::count(summary.begin(), summary.end(), '\n')), GetParam().shops + 1)
        << summary;
    // Cases without --report leave no such file and skip these checks.
    if (std::filesystem::exists(dir_.file("r.json"))) {
        const std::string report = ReadFile(dir_.file("r.json"));
        EXPECT_EQ(report.find(kPasswordMark), std::string::npos);
        EXPECT_EQ(report.find("Password"), std::string::npos);
    }
}

// Status 0 means each chosen shop ended clean, 1 that the push ran but some shop did not, 2 that
// the arguments were refused. So every_shop gives 1 because of south1 and gone, and a dry run of
// south1 gives 1 too, as the lacking column is found without writing.
INSTANTIATE_TEST_SUITE_P(
    Cases, PushCommandTest,
    testing::Values(
        ExitCase{"every_shop", "--table ITEMS --key ID --report r.json --log push.log", 1, 4},
        ExitCase{"clean_group", "--table ITEMS --key ID --group north --jobs 2 --report r.json", 0, 2},
        ExitCase{"dry_run_of_a_failing_shop", "--table ITEMS --key ID --shop south1 --dry-run", 1, 1},
        ExitCase{"unknown_shop", "--table ITEMS --key ID --shop east", 2},
        ExitCase{"unknown_group", "--table ITEMS --key ID --group east", 2},
        ExitCase{"no_jobs", "--table ITEMS --key ID --jobs 0", 2}, ExitCase{"no_table", "--key ID", 2},
        ExitCase{"keys_and_no_compare", "--table ITEMS --key ID --no-compare", 2},
        ExitCase{"four_keys", "--table ITEMS --key ID --key A --key B --key C", 2}),
    CaseName());

} // namespace
