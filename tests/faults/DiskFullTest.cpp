// Saving when the file system runs out of room: "Export" and "Excel" end
// with a clear error, the snapshot that was saved before under the same name
// is left exactly as it was, and nothing half-written is left behind.
//
// Room runs out either on a small tmpfs (mounting needs root) or under a
// file-size limit in a child process.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/Errors.h"
#include "faults/FaultSupport.h"
#include "support/CaseName.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"

using namespace tabwell;
using namespace tabwell::test;
namespace fs = std::filesystem;

namespace {

enum class Room { SmallTmpfs, FileSizeLimit };
constexpr size_t kRoom = 64 * 1024;

struct DiskFullCase {
    const char* name;
    Room room;
    bool excel; // "Excel" instead of "Export"
};

class DiskFullTest : public testing::TestWithParam<DiskFullCase> {
protected:
    void SetUp() override {
        folder_ = dir_.path() / "room";
        fs::create_directory(folder_);
        if (GetParam().room == Room::SmallTmpfs) {
            std::string opts = "size=" + std::to_string(kRoom);
            if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, opts.c_str()) != 0)
                GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
            mounted_ = true;
        }
    }
    void TearDown() override {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }

    /// A table whose snapshot and worksheet are several times the room there is.
    static void FillBig(TClientDataSet& ds) {
        std::vector<std::vector<Variant>> rows;
        for (int i = 0; i < 3000; ++i)
            rows.push_back({I(i), S("商品 " + std::to_string(i) + std::string(80, 'x'))});
        FillTable(ds, {Def("ID", FieldType::Integer), Def("NAME", FieldType::String, 120)}, rows);
    }

    /// Runs "Export" or "Excel" of a big table to `name`; returns the error text.
    std::string SaveBig(const std::string& name) {
        TabwellComponents c;
        FillBig(c.ClientDataSet1);
        ScriptedPrompts p;
        p.saveAnswer = name;
        std::string last;
        try {
            if (GetParam().excel)
                ExcelCommand(c, p, last);
            else
                ExportCommand(c, p, last);
        } catch (const TabwellError& e) {
            return e.what();
        }
        return "(saved)";
    }

    /// SaveBig, under the file-size limit in a child process when the case asks for it.
    std::string SaveBigWhereRoomRunsOut(const std::string& name) {
        if (GetParam().room == Room::SmallTmpfs) return SaveBig(name);
        return RunUnderFileSizeLimit(kRoom, [&] { return SaveBig(name); });
    }

    std::set<std::string> FolderFiles() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder_))
            names.insert(e.path().filename().string());
        return names;
    }

    TempDir dir_;
    fs::path folder_;
    bool mounted_ = false;
};

TEST_P(DiskFullTest, ClearErrorAndThePreviousSnapshotIsIntact) {
    // The snapshot saved before, small enough to fit.
    const std::string snapshot = (folder_ / "week.cds").string();
    {
        TabwellComponents c;
        FillTable(c.ClientDataSet1, {Def("ID", FieldType::Integer), Def("NAME", FieldType::String, 20)},
                  {{I(1), S("一")}, {I(2), N()}});
        ScriptedPrompts p;
        p.saveAnswer = snapshot;
        std::string last;
        ExportCommand(c, p, last);
    }
    const std::string before = ReadFile(snapshot);
    ASSERT_FALSE(before.empty());

    const std::string target = GetParam().excel ? (folder_ / "week.XLS").string() : snapshot;
    std::string error = SaveBigWhereRoomRunsOut(target);

    const char* reason = std::strerror(GetParam().room == Room::SmallTmpfs ? ENOSPC : EFBIG);
    const char* what = GetParam().excel ? "Cannot write file" : "Cannot create file";
    EXPECT_EQ(error, std::string(what) + " \"" + target + "\". " + reason);
    EXPECT_EQ(ReadFile(snapshot), before) << "the previous snapshot changed";
    // No temporary file is left to fill the disk; a failed worksheet is the
    // only other file, and it is never taken for a good one: the error said so.
    std::set<std::string> expected{"week.cds"};
    if (GetParam().excel) expected.insert("week.XLS");
    EXPECT_EQ(FolderFiles(), expected);
    TClientDataSet back("ClientDataSet2");
    back.LoadFromFile(snapshot);
    EXPECT_EQ(back.RecordCount(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Room, DiskFullTest,
    testing::Values(DiskFullCase{"export_on_a_full_tmpfs", Room::SmallTmpfs, false},
                    DiskFullCase{"excel_on_a_full_tmpfs", Room::SmallTmpfs, true},
                    DiskFullCase{"export_past_the_file_size_limit", Room::FileSizeLimit, false},
                    DiskFullCase{"excel_past_the_file_size_limit", Room::FileSizeLimit, true}),
    tabwell::test::CaseName());

} // namespace
