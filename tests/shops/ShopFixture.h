#pragma once
// Shops for push tests: databases made here, a shops file naming them, one
// shop whose table lacks a column and one whose server does not answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/core/Commands.h"
#include "base/Errors.h"
#include "firebird/Components.h"
#include "shops/PushRun.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"

namespace tabwell::test {

/// A 127.0.0.1 port nobody listens on: bound, then closed again.
inline int ClosedPort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

/// The snapshot's row i (1-based): ID K001, NAME n1, PRICE 10.
inline std::vector<Variant> ItemRow(int i) {
    char id[16];
    std::snprintf(id, sizeof id, "K%03d", i);
    return {Variant::FromString(id), Variant::FromString("n" + std::to_string(i)),
            Variant::FromInteger(i * 10)};
}

inline std::vector<FieldDef> ItemDefs() {
    return {Def("ID", FieldType::String, 10), Def("NAME", FieldType::String, 20),
            Def("PRICE", FieldType::Integer)};
}

class ShopsFixture : public testing::Test {
protected:
    static constexpr int kRows = 50;
    static constexpr const char* kPasswordMark = "pw-never-shown";

    void SetUp() override {
        ::setenv("TABWELL_DRIVER_FILE", BuildDriverFile().c_str(), 1);
        ::setenv("TABWELL_CONNECTION_FILE", dir_.file("no-connections.ini").c_str(), 1);
        std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
        password_ = SysdbaPassword();
        const std::string columns = "ID VARCHAR(10) NOT NULL PRIMARY KEY, NAME VARCHAR(20)";
        MakeShop("north1", columns + ", PRICE INTEGER",
                 "INSERT INTO ITEMS VALUES ('K001', 'old', 1); INSERT INTO ITEMS VALUES ('K002', 'n2', 20);");
        MakeShop("north2", columns + ", PRICE INTEGER", "");
        MakeShop("south1", columns, "INSERT INTO ITEMS VALUES ('K001', 'old');");
        // Shops are "localhost:" databases on the local server, as a chain's
        // are remote ones: a server that refuses the login fails the test
        // rather than letting it pass on embedded databases.
        ASSERT_FALSE(password_.empty()) << "no SYSDBA password for the local server";
        server_ = ServerLets("localhost:" + dir_.file("north1.fdb"));
        ASSERT_TRUE(server_) << "the local server refused SYSDBA's login (scripts/start-server.sh)";
        std::string ini =
            "[*]\nUser_Name=SYSDBA\nPassword=" + (server_ ? password_ : std::string(kPasswordMark)) +
            "\nServerCharSet=UTF8\n";
        for (const char* shop : {"north1", "north2", "south1"})
            ini += std::string("[") + shop + "]\nDatabase=" + Database(shop) +
                   "\nGroup=" + (shop[0] == 'n' ? "north" : "south") + "\n";
        ini += "[gone]\nDatabase=127.0.0.1/" + std::to_string(ClosedPort()) + ":" + dir_.file("gone.fdb") +
               "\nConnection Timeout=3\nGroup=south\n";
        shopsFile_ = dir_.file("shops.ini");
        WriteFile(shopsFile_, ini);
        std::filesystem::permissions(shopsFile_, std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write);
        FillSnapshot(kRows);
    }

    void MakeShop(const std::string& name, const std::string& columns, const std::string& rows) {
        const std::string db = dir_.file(name + ".fdb");
        // LOG_ITEMS: the same columns without a key, for pushes without comparison.
        std::string logColumns = columns;
        logColumns.erase(logColumns.find(" NOT NULL PRIMARY KEY"),
                         std::string(" NOT NULL PRIMARY KEY").size());
        CreateDatabase(db, "CREATE TABLE ITEMS (" + columns + "); CREATE TABLE LOG_ITEMS (" + logColumns +
                               "); " + rows);
        std::filesystem::permissions(db, std::filesystem::perms::all);
    }

    std::string Database(const std::string& shop) const {
        return (server_ ? "localhost:" : "") + dir_.file(shop + ".fdb");
    }

    bool ServerLets(const std::string& database) {
        try {
            TabwellComponents c;
            Connect(c, database);
            c.SQLConnection1.Open();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    void Connect(TabwellComponents& c, const std::string& database) {
        TSQLConnection& conn = c.SQLConnection1;
        conn.LoadParamsOnConnect = false;
        conn.Params.Clear();
        for (const std::string& l :
             {std::string("DriverName=Interbase"), "Database=" + database, std::string("User_Name=SYSDBA"),
              "Password=" + password_, std::string("ServerCharSet=UTF8")})
            conn.Params.Add(l);
    }

    /// Runs statements (each ending in ";") in a shop's database and commits them.
    void Exec(const std::string& shop, const std::string& sql) {
        RunIsql("CONNECT '" + Database(shop) + "' USER 'SYSDBA' PASSWORD '" + password_ + "'; " + sql +
                " COMMIT;");
    }

    /// The rows of `sql` in a shop's database, as "a,b;c,d;".
    std::string ShopRows(const std::string& shop, const std::string& sql) {
        TabwellComponents c;
        Connect(c, Database(shop));
        OpenCommand(c, sql);
        std::string out;
        auto& d = c.ClientDataSet1;
        for (d.First(); !d.Eof(); d.Next()) {
            for (int i = 0; i < d.FieldCount(); ++i)
                out += (i ? "," : "") + d.Fields(i).AsString();
            out += ";";
        }
        return out;
    }

    /// Counts, inside the shop's engine, the rows that hold what snapshot row
    /// of their key holds (n<i>, 10 i for rows 1..n), and all rows.
    std::string SnapshotRowsIn(const std::string& shop, int n, const std::string& table = "ITEMS") {
        const std::string i = "CAST(SUBSTRING(ID FROM 2) AS INTEGER)";
        return ShopRows(shop, "SELECT (SELECT COUNT(*) FROM " + table + " WHERE " + i + " BETWEEN 1 AND " +
                                  std::to_string(n) + " AND NAME = 'n' || " + i + " AND PRICE = 10 * " + i +
                                  "), (SELECT COUNT(*) FROM " + table + ") FROM RDB$DATABASE");
    }

    void FillSnapshot(int n) {
        std::vector<std::vector<Variant>> rows;
        for (int i = 1; i <= n; ++i)
            rows.push_back(ItemRow(i));
        FillTable(snapshot_, ItemDefs(), rows);
    }

    PushSnapshot Snap() const { return {dir_.file("items.cds"), &snapshot_.FieldDefs(), &snapshot_.Rows()}; }

    PushOptions Keyed() const {
        PushOptions o;
        o.Table = "ITEMS";
        o.Keys = {"ID"};
        o.JournalFolder = dir_.file("journal");
        o.ReportFile = dir_.file("report.json");
        return o;
    }

    TempDir dir_;
    std::string password_, shopsFile_;
    bool server_ = false;
    TClientDataSet snapshot_{"ClientDataSet2"};
};

} // namespace tabwell::test
