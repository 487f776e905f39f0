// The mail-storage operations that the fake MailStorage does not model and answers differently
// from Unimplemented: the shared-folder grants do nothing.

#include "internal/testsupport/fakeplugins/fakeplugins.hpp"

namespace vesk::testsupport::fakeplugins {

void MailStorage::AddSharedFolderAccess(const Context&, std::string_view, std::string_view,
                                        std::string_view, std::string_view, std::string_view) {}

void MailStorage::DeleteSharedFolderAccess(const Context&, std::string_view, std::string_view,
                                           std::string_view, std::string_view) {}

}  // namespace vesk::testsupport::fakeplugins
