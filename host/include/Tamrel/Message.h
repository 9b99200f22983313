#ifndef TAMREL_MESSAGE_H
#define TAMREL_MESSAGE_H

#include <boost/format.hpp>

#include <memory>
#include <string>

namespace Tamrel
{

/// Message levels, most severe first.
enum class MessageLevel
{
    Error = 0,
    Warning = 1,
    Info = 2,
    Debug = 3,
};

/// Receives every message. The default handler writes to standard error;
/// tests install their own to capture warnings.
class MessageHandler
{
  public:
    virtual ~MessageHandler() = default;
    virtual void handle( MessageLevel level, const std::string &context, const std::string &text ) = 0;

    /// The handler in use. Never null.
    static std::shared_ptr<MessageHandler> current();
    /// Installs `handler` (null restores the default) and returns the
    /// previous one. Safe to call while other threads emit messages.
    static std::shared_ptr<MessageHandler> setCurrent( std::shared_ptr<MessageHandler> handler );
};

void msg( MessageLevel level, const std::string &context, const std::string &text );
void msg( MessageLevel level, const std::string &context, const boost::format &text );

} // namespace Tamrel

#endif // TAMREL_MESSAGE_H
