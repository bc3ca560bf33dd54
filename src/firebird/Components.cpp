/*
 * Links the members to one another by address inside one object, which must therefore stay where
 * it was built.
 */
#include "firebird/Components.h"

namespace tabwell {

TabwellComponents::TabwellComponents() {
    SQLDataSet1.SQLConnection = &SQLConnection1;
    DataSetProvider1.DataSet = &SQLDataSet1;
    ClientDataSet1.Provider = &DataSetProvider1;
    DataSource1.DataSet = &ClientDataSet1;
    DataSource2.DataSet = &ClientDataSet2;
    SQLQuery1.SQLConnection = &SQLConnection1;
}

} // namespace tabwell
