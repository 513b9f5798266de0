// The data-text parser behind tarvolk.parse_edn. Tested by tests/cpp/embed/edn_test.cpp.
#include "embed/edn.h"

#include "core/reader.h"

namespace tarvolk::embed::edn {

Result<Value, Error> parse(std::string_view text) {
  Reader reader(text);
  auto forms = reader.read_all();
  if (forms.is_err()) return Err(Error(Error::Edn{forms.error().display()}));
  if (forms.value().empty()) return Ok(Value::nil());
  return Ok(Value::from_ast(forms.value().back()));
}

}  // namespace tarvolk::embed::edn
