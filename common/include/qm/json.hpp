// JSON reading and writing: the whole module.
//
//   * qm/json/value.hpp   `Value` trees (`parse`, `to_ordered_json`) and positions; `RawValue`, a value kept as its
//                         checked text (for values held but seldom looked into);
//   * qm/json/reader.hpp  the stream reader, its error texts and the typed readers (`read_json`);
//   * qm/json/record.hpp  readers of records (`Record<T>`) and of adjacently tagged enums (`TaggedEnum<T>`);
//   * qm/json/writer.hpp  `to_compact`, `to_pretty` and `canonical_json` on nlohmann::ordered_json, and the string
//                         escape for writers that write their text directly (`append_json_string`);
//   * qm/json/fields.hpp  field tables (`Fields<T>`): one table per record for both its reader and its writer;
//   * qm/json/keys.hpp    a record's keys listed once (`MemberKeys`), in written and in canonical order.
#pragma once

#include "qm/json/fields.hpp"
#include "qm/json/keys.hpp"
#include "qm/json/reader.hpp"
#include "qm/json/record.hpp"
#include "qm/json/value.hpp"
#include "qm/json/writer.hpp"
