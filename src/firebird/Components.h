#pragma once
// The data-access components of the main window, wired as designed. The
// window and the command line each own one set.
#include <string>

#include "firebird/SQLConnection.h"
#include "firebird/SQLDataSet.h"
#include "table/ClientDataSet.h"

namespace tabwell {

/// Binds a display to a client table.
struct TDataSource {
    std::string Name;
    TClientDataSet* DataSet = nullptr;
};

struct TabwellComponents {
    TabwellComponents();
    TabwellComponents(const TabwellComponents&) = delete;
    TabwellComponents& operator=(const TabwellComponents&) = delete;

    TSQLConnection SQLConnection1{"SQLConnection1"};
    TSQLDataSet SQLDataSet1{"SQLDataSet1"};
    TDataSetProvider DataSetProvider1{"DataSetProvider1"};
    TClientDataSet ClientDataSet1{"ClientDataSet1"};
    TDataSource DataSource1{"DataSource1", nullptr};
    TClientDataSet ClientDataSet2{"ClientDataSet2"};
    TDataSource DataSource2{"DataSource2", nullptr};
    TSQLQuery SQLQuery1{"SQLQuery1"};

    /// The data source the grid (DBGrid1) is bound to.
    TDataSource* GridDataSource = &DataSource1;
};

} // namespace tabwell
