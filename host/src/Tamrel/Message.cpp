/*
 * Sends messages to one process-wide handler, which writes to standard error until another is
 * installed. Each msg() call fetches the current handler under a mutex and then calls it with that
 * mutex released, so a handler may itself send messages or change the handler.
 */
#include "Tamrel/Message.h"

#include <iostream>
#include <mutex>

namespace Tamrel
{

namespace
{

const char *levelName( MessageLevel level )
{
    switch( level )
    {
    case MessageLevel::Error:
        return "ERROR";
    case MessageLevel::Warning:
        return "WARNING";
    case MessageLevel::Info:
        return "INFO";
    case MessageLevel::Debug:
        return "DEBUG";
    }
    // Reached only by a value outside the enumeration.
    return "MESSAGE";
}

class StandardErrorHandler : public MessageHandler
{
  public:
    void handle( MessageLevel level, const std::string &context, const std::string &text ) override
    {
        // One write per message, so lines from several threads do not mix.
        std::string line = std::string( levelName( level ) ) + " : " + context + " : " + text + "\n";
        std::lock_guard<std::mutex> lock( m_mutex );
        std::cerr << line << std::flush;
    }

  private:
    std::mutex m_mutex;
};

std::mutex g_handlerMutex;

// Callers must hold g_handlerMutex while they use the returned reference.
std::shared_ptr<MessageHandler> &handlerSlot()
{
    static std::shared_ptr<MessageHandler> g_handler = std::make_shared<StandardErrorHandler>();
    return g_handler;
}

std::shared_ptr<MessageHandler> defaultHandler()
{
    static std::shared_ptr<MessageHandler> g_default = std::make_shared<StandardErrorHandler>();
    return g_default;
}

} // namespace

// Returns a shared pointer by value, so the handler stays alive for its caller even if another
// thread replaces it meanwhile.
std::shared_ptr<MessageHandler> MessageHandler::current()
{
    std::lock_guard<std::mutex> lock( g_handlerMutex );
    return handlerSlot();
}

// Returns the handler that was replaced, so a caller can put it back later. Null selects the
// standard error handler, which keeps the slot from becoming null.
std::shared_ptr<MessageHandler> MessageHandler::setCurrent( std::shared_ptr<MessageHandler> handler )
{
    if( !handler )
    {
        handler = defaultHandler();
    }
    std::lock_guard<std::mutex> lock( g_handlerMutex );
    std::swap( handlerSlot(), handler );
    return handler;
}

void msg( MessageLevel level, const std::string &context, const std::string &text )
{
    MessageHandler::current()->handle( level, context, text );
}

void msg( MessageLevel level, const std::string &context, const boost::format &text )
{
    msg( level, context, text.str() );
}

} // namespace Tamrel
