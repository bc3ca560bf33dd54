// Another user holds an uncommitted change on a row the run or the discount
// update must write. With WaitOnLocks=True the write waits for that user and
// goes on when it commits or rolls back; with WaitOnLocks=False the row is
// refused (the run) or the update stops at it (the discount update) at once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/Errors.h"
#include "faults/FaultSupport.h"
#include "firebird/FbSession.h"
#include "support/CaseName.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"

using namespace tabwell;
using namespace tabwell::test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

/// A second user on a thread of its own, with its own components: runs one
/// statement in a transaction it keeps open until released or until `hold`
/// has passed, then commits or rolls back.
class LockHolder {
public:
    LockHolder(std::string sql, bool commit, std::chrono::milliseconds hold) {
        thread_ = std::thread([this, sql = std::move(sql), commit, hold] {
            try {
                TabwellComponents other;
                FbSession& s = other.SQLConnection1.Session();
                FbTransaction tra = s.StartTransaction();
                {
                    FbStatement st(s, tra.get(), sql);
                    st.Bind({}, tra.get());
                    st.Execute(tra.get());
                }
                held_.set_value();
                {
                    std::unique_lock<std::mutex> lock(m_);
                    cv_.wait_for(lock, hold, [this] { return releaseAsked_; });
                }
                if (commit)
                    tra.commit();
                else
                    tra.rollback();
                releasedAt_ = Clock::now();
            } catch (...) {
                try {
                    held_.set_exception(std::current_exception());
                } catch (const std::future_error&) {
                    error_ = std::current_exception(); // failed after the lock was taken
                }
            }
        });
        held_.get_future().get(); // rethrows when the lock could not be taken
    }
    ~LockHolder() { Release(); }
    /// Ends the other user's transaction now (if it still runs) and returns when it did.
    Clock::time_point Release() {
        {
            std::lock_guard<std::mutex> lock(m_);
            releaseAsked_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
        return releasedAt_;
    }

private:
    std::promise<void> held_;
    std::mutex m_;
    std::condition_variable cv_;
    bool releaseAsked_ = false;
    Clock::time_point releasedAt_{};
    std::exception_ptr error_;
    std::thread thread_;
};

class LockTest : public testing::Test {
protected:
    void Connect(bool waitOnLocks) {
        db_ = dir_.file("locks.fdb");
        CreateDatabase(db_, R"(
CREATE TABLE DEST (ID VARCHAR(10) NOT NULL PRIMARY KEY, NAME VARCHAR(20), QTY INTEGER);
INSERT INTO DEST VALUES ('R1', 'old 1', 1);
INSERT INTO DEST VALUES ('R2', 'old 2', 2);
INSERT INTO DEST VALUES ('R3', 'old 3', 3);
INSERT INTO DEST VALUES ('R4', 'old 4', 4);
INSERT INTO DEST VALUES ('R5', 'old 5', 5);
CREATE TABLE PRODUCT (PROD_ID VARCHAR(10) NOT NULL PRIMARY KEY, ADV_MON_DIS_YN CHAR(1), ADV_MON_DIS NUMERIC(9,2));
INSERT INTO PRODUCT VALUES ('P1', 'N', 0);
INSERT INTO PRODUCT VALUES ('P2', 'N', 0);
INSERT INTO PRODUCT VALUES ('P3', 'N', 0);
)");
        WriteConnectionFile(dir_, db_, {std::string("WaitOnLocks=") + (waitOnLocks ? "True" : "False")});
    }
    TempDir dir_;
    std::string db_;
};

// How long the other user holds a lock the writer waits for.
constexpr auto kHold = 1000ms;
// Bound on a lock the writer must not wait for: released early by the test.
constexpr auto kLongHold = 20000ms;

struct SyncLockCase {
    const char* name;
    bool noCompare;
    bool wait;
    bool otherCommits;
    const char* refusalText; // in the refusal of row 3; nullptr: every row written
    const char* row3;        // row 3 of the table afterwards
};

class SyncLockTest : public LockTest, public testing::WithParamInterface<SyncLockCase> {};

TEST_P(SyncLockTest, WaitsForTheOtherUserOrRefusesTheLockedRow) {
    const SyncLockCase& lc = GetParam();
    Connect(lc.wait);
    TabwellComponents c;
    // The keyed run updates R1..R5; the no-comparison run inserts N1..N5, and
    // the other user has inserted N3 without committing.
    std::string p = lc.noCompare ? "N" : "R";
    std::vector<std::vector<Variant>> rows;
    for (int i = 1; i <= 5; ++i)
        rows.push_back({S(p + std::to_string(i)), S("new " + std::to_string(i)), I(10 * i)});
    FillDestSnapshot(c.ClientDataSet2, rows);
    SyncOptions o = DestRun(lc.noCompare);
    RecordingUi ui;

    LockHolder other(lc.noCompare ? "INSERT INTO DEST VALUES ('N3', 'theirs', 300)"
                                  : "UPDATE DEST SET NAME = 'theirs', QTY = 300 WHERE ID = 'R3'",
                     lc.otherCommits, lc.wait ? kHold : kLongHold);
    SyncResult r = RunSync(c, o, ui);
    Clock::time_point ended = Clock::now();
    Clock::time_point released = other.Release();

    if (lc.wait)
        EXPECT_GE(ended, released) << "the run ended while the other user still held the row";
    else
        EXPECT_LT(ended, released) << "the run waited for the lock";
    EXPECT_TRUE(r.Reached);
    if (!lc.refusalText) {
        EXPECT_EQ(r.Written, 5);
        EXPECT_EQ(r.Refused, 0);
        EXPECT_EQ(ui.messages, std::vector<std::string>{"update success..!"});
    } else {
        EXPECT_EQ(r.Written, 4);
        ASSERT_EQ(r.Refusals.size(), 1u);
        EXPECT_EQ(r.Refusals[0].Row, 3);
        EXPECT_NE(r.Refusals[0].Text.find(lc.refusalText), std::string::npos) << r.Refusals[0].Text;
        ASSERT_EQ(ui.messages.size(), 1u);
        EXPECT_EQ(RowsNamedIn(ui.messages[0]), std::vector<int>{3}) << ui.messages[0];
    }
    std::string expected;
    for (int i = 1; i <= 5; ++i) {
        std::string id = p + std::to_string(i);
        if (i == 3) {
            if (*lc.row3) expected += std::string(lc.row3) + ";";
        } else {
            expected += id + ",new " + std::to_string(i) + "," + std::to_string(10 * i) + ";";
        }
    }
    EXPECT_EQ(Rows("SELECT ID, NAME, QTY FROM DEST WHERE ID STARTING WITH '" + p + "' ORDER BY ID"),
              expected);
}

INSTANTIATE_TEST_SUITE_P(
    Locks, SyncLockTest,
    testing::Values(
        SyncLockCase{"keyed_wait_other_rolls_back", false, true, false, nullptr, "R3,new 3,30"},
        // The update that waited meets the other user's committed change and
        // is refused for the moment; the run reads the row again, now with
        // their values, and writes it over them knowingly.
        SyncLockCase{"keyed_wait_other_commits", false, true, true, nullptr, "R3,new 3,30"},
        SyncLockCase{"keyed_no_wait", false, false, false, "update conflicts with concurrent update",
                     "R3,old 3,3"},
        SyncLockCase{"no_compare_wait_other_rolls_back", true, true, false, nullptr, "N3,new 3,30"},
        SyncLockCase{"no_compare_wait_other_commits", true, true, true, "violation of PRIMARY or UNIQUE KEY",
                     "N3,theirs,300"},
        SyncLockCase{"no_compare_no_wait", true, false, false, "violation of PRIMARY or UNIQUE KEY", ""}),
    tabwell::test::CaseName());

struct DiscountLockCase {
    const char* name;
    bool wait;
    bool otherCommits;
    const char* error; // the error the update stops with; nullptr: none
    const char* products;
};

class DiscountLockTest : public LockTest, public testing::WithParamInterface<DiscountLockCase> {};

TEST_P(DiscountLockTest, WaitsForTheOtherUserOrStopsAtTheLockedRow) {
    const DiscountLockCase& lc = GetParam();
    Connect(lc.wait);
    TabwellComponents c;
    FieldDef dis = Def("ADV_MON_DIS", FieldType::Fixed);
    dis.Scale = 2;
    FillTable(c.ClientDataSet2,
              {Def("PROD_ID", FieldType::String, 10), Def("ADV_MON_DIS_YN", FieldType::String, 1), dis},
              {{S("P1"), S("Y"), Variant::FromCurrency(10000)},
               {S("P2"), S("Y"), Variant::FromCurrency(20000)},
               {S("P3"), S("Y"), Variant::FromCurrency(30000)}});

    LockHolder other("UPDATE PRODUCT SET ADV_MON_DIS_YN = 'X', ADV_MON_DIS = 99 WHERE PROD_ID = 'P2'",
                     lc.otherCommits, lc.wait ? kHold : kLongHold);
    std::string error = "(none)";
    try {
        DiscountCommand(c);
    } catch (const DatabaseError& e) {
        error = e.what();
    }
    Clock::time_point ended = Clock::now();
    Clock::time_point released = other.Release();

    if (lc.wait)
        EXPECT_GE(ended, released) << "the update ended while the other user still held the row";
    else
        EXPECT_LT(ended, released) << "the update waited for the lock";
    if (lc.error) {
        EXPECT_EQ(error.rfind("SQL Server Error: ", 0), 0u) << error;
        EXPECT_NE(error.find(lc.error), std::string::npos) << error;
        EXPECT_EQ(c.ClientDataSet2.FieldByName("PROD_ID").AsString(), "P2")
            << "the cursor stays on the failing row";
    } else {
        EXPECT_EQ(error, "(none)");
    }
    EXPECT_EQ(Rows("SELECT PROD_ID, ADV_MON_DIS_YN, ADV_MON_DIS FROM PRODUCT ORDER BY PROD_ID"), lc.products);
}

INSTANTIATE_TEST_SUITE_P(
    Locks, DiscountLockTest,
    testing::Values(DiscountLockCase{"wait_other_rolls_back", true, false, nullptr, "P1,Y,1;P2,Y,2;P3,Y,3;"},
                    // The other user's change is committed while the update waits:
                    // the server refuses the waiting update, and the loop stops there.
                    DiscountLockCase{"wait_other_commits", true, true,
                                     "update conflicts with concurrent update", "P1,Y,1;P2,X,99;P3,N,0;"},
                    DiscountLockCase{"no_wait", false, false, "update conflicts with concurrent update",
                                     "P1,Y,1;P2,N,0;P3,N,0;"}),
    tabwell::test::CaseName());

} // namespace
