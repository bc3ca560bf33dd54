#pragma once
// The database connection and its settings.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/Strings.h"

namespace tabwell {

class FbSession;

/// The one connection to a Firebird/InterBase database.
class TSQLConnection {
public:
    explicit TSQLConnection(std::string name = "SQLConnection1");
    ~TSQLConnection();
    TSQLConnection(const TSQLConnection&) = delete;
    TSQLConnection& operator=(const TSQLConnection&) = delete;

    std::string Name;
    std::string ConnectionName = "Larvex";
    std::string DriverName = "Interbase";
    std::string GetDriverFunc = "getSQLDriverINTERBASE";
    std::string LibraryName = "dbexpint.dll";
    std::string VendorLib = "gds32.dll";
    bool LoadParamsOnConnect = true;
    /// The connection's settings: the connections file's section after a connect.
    TStringList Params;
    /// Raised each time a connect has completed.
    std::function<void()> AfterConnect;
    /// Told of a warning about what the connection has read (a text that the
    /// locale's character set cannot show), once per connection. Unset, the
    /// warning goes to stderr, where the command line's operator sees it.
    std::function<void(const std::string&)> OnWarning;

    /// The settings files, settled when the connection is created
    /// (TABWELL_CONNECTION_FILE / TABWELL_DRIVER_FILE, else beside the program).
    std::string ConnectionFile;
    std::string DriverFile;

    bool Connected() const { return session_ != nullptr; }
    /// Connects if not connected (the steps of Connect, in order).
    void Open();
    void Close();

    /// Clears `list` and fills it with the user tables and views.
    void GetTableNames(std::vector<std::string>& list);
    /// Clears `list` and fills it with the columns of `table`, in position order.
    void GetFieldNames(const std::string& table, std::vector<std::string>& list);

    /// The open session; connects first when closed.
    FbSession& Session();
    /// Whether the settings have been copied since the last disconnect.
    bool ParamsLoaded() const { return paramsLoaded_; }

private:
    std::unique_ptr<FbSession> session_;
    bool paramsLoaded_ = false;
};

/// The folder of the running program.
std::string ProgramDirectory();

} // namespace tabwell
