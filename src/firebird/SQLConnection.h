#pragma once
// The database connection and its settings.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/Errors.h"
#include "base/Strings.h"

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
    /// Told of a warning: a connections file others may read, or a text read
    /// that the locale's character set cannot show (once per connection). It
    /// may be called on the thread that uses the connection. Unset, the
    /// warning goes to stderr, where the command line's operator sees it.
    std::function<void(const std::string&)> OnWarning;

    /// The settings files: the connections file settled when the connection
    /// is created, the drivers file at each connect (see SettingsFiles.h for
    /// the places looked at).
    std::string ConnectionFile;
    std::string DriverFile;

    bool Connected() const { return session_ != nullptr; }
    /// Loads the client library as a connect would, without connecting, and
    /// gives its version and file: "3.0 (/usr/lib/x86_64-linux-gnu/libfbclient.so.3.0.11)".
    std::string ClientVersion();
    /// Connects if not connected (the steps of Connect, in order).
    void Open();
    void Close();

    /// Clears `list` and fills it with the user tables and views.
    void GetTableNames(std::vector<std::string>& list);
    /// Clears `list` and fills it with the columns of `table`, in position order.
    void GetFieldNames(const std::string& table, std::vector<std::string>& list);

    /// The open session; connects first when closed. Work that may find the
    /// connection lost goes through WithSession.
    FbSession& Session();
    /// Runs `work` with the open session, connecting first (a failed connect
    /// is thrown as it is), and gives what it gives. When the work finds the
    /// connection lost, the session is given up before the error goes on, so
    /// that the next use connects again with the settings already copied.
    template <typename Work> decltype(auto) WithSession(Work&& work) {
        FbSession& s = Session();
        try {
            return std::forward<Work>(work)(s);
        } catch (const ConnectionLostError&) {
            dropSession();
            throw;
        }
    }
    /// The local file the settings' Database names ("host:" and "inet://host/"
    /// prefixes taken off), made absolute; "" before the settings are read or
    /// when the server alone knows the file (a relative name after a host: an alias).
    std::string DatabaseFile() const;
    /// Whether the settings have been copied since the last disconnect.
    bool ParamsLoaded() const { return paramsLoaded_; }

private:
    /// Copies the connection's section of the connections file into Params, once per connection.
    void loadSettings();
    /// Reads the driver's name (again at every attempt) and its section of the drivers file.
    void readDriver();
    /// Reads the section `driverName` of the drivers file into the library settings.
    void readDriverSection(const std::string& driverName);
    /// Sets up the new session's warnings and character set; a failure gives the session up again.
    void setUpSession();
    /// Hands a warning to OnWarning, or writes it to stderr after `stderrPrefix`.
    void warn(const std::string& text, const char* stderrPrefix);
    /// Gives up the session of a lost connection; the settings stay copied.
    void dropSession();
    /// Fills `list` with the first column of `sql`'s rows (`arg`: its parameter), unless the query fails.
    void nameList(const std::string& sql, const std::string* arg, std::vector<std::string>& list);

    std::unique_ptr<FbSession> session_;
    bool paramsLoaded_ = false;
    /// No place held the connections file when the connection was created.
    bool lookAgain_ = false;
};

} // namespace tabwell
