// Column names of records that are mapped to database rows by column name: for each such record,
// RecordColumns<R>::value is a tuple of Column entries in field order.
#pragma once

#include <string_view>

namespace vesk::common::records {

template <typename Record, typename Field>
struct Column {
  std::string_view name;
  Field Record::*member;
};

template <typename Record, typename Field>
Column(std::string_view, Field Record::*) -> Column<Record, Field>;

// Specialised next to each record that has columns.
template <typename Record>
struct RecordColumns;

}  // namespace vesk::common::records
