#ifndef TAMREL_TESTS_MESSAGECAPTURE_H
#define TAMREL_TESTS_MESSAGECAPTURE_H

#include "Tamrel/Message.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TestSupport
{

/// Collects every host message emitted while it is alive, from any thread,
/// and puts the previous handler back when it goes.
class MessageCapture
{
  public:
    struct Message
    {
        Tamrel::MessageLevel level;
        std::string context;
        std::string text;
    };

    MessageCapture() : m_handler( std::make_shared<Handler>() )
    {
        m_previous = Tamrel::MessageHandler::setCurrent( m_handler );
    }
    ~MessageCapture() { Tamrel::MessageHandler::setCurrent( m_previous ); }
    MessageCapture( const MessageCapture & ) = delete;
    MessageCapture &operator=( const MessageCapture & ) = delete;

    /// The messages so far, in the order they came.
    std::vector<Message> messages() const
    {
        std::lock_guard<std::mutex> lock( m_handler->mutex );
        return m_handler->messages;
    }

    /// The texts of the messages, in order.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> result;
        for( const Message &message : messages() )
        {
            result.push_back( message.text );
        }
        return result;
    }

    /// The texts of the warnings given with `context`, in order.
    std::vector<std::string> warnings( const std::string &context ) const
    {
        std::vector<std::string> result;
        for( const Message &message : messages() )
        {
            if( message.level == Tamrel::MessageLevel::Warning && message.context == context )
            {
                result.push_back( message.text );
            }
        }
        return result;
    }

    /// Success when exactly one message was emitted, a warning with
    /// `context` and `text`; otherwise a failure listing what came.
    ::testing::AssertionResult onlyWarning( const std::string &context, const std::string &text ) const
    {
        const std::vector<Message> all = messages();
        if( all.size() != 1 )
        {
            auto result = ::testing::AssertionFailure() << all.size() << " messages:";
            for( const Message &message : all )
            {
                result << " [" << message.context << "] " << message.text << ";";
            }
            return result;
        }
        const Message &message = all[0];
        if( message.level != Tamrel::MessageLevel::Warning || message.context != context || message.text != text )
        {
            return ::testing::AssertionFailure()
                   << "got level " << int( message.level ) << " [" << message.context << "] " << message.text;
        }
        return ::testing::AssertionSuccess();
    }

  private:
    struct Handler : public Tamrel::MessageHandler
    {
        void handle( Tamrel::MessageLevel level, const std::string &context, const std::string &text ) override
        {
            std::lock_guard<std::mutex> lock( mutex );
            messages.push_back( { level, context, text } );
        }
        mutable std::mutex mutex;
        std::vector<Message> messages;
    };

    std::shared_ptr<Handler> m_handler;
    std::shared_ptr<Tamrel::MessageHandler> m_previous;
};

} // namespace TestSupport

#endif // TAMREL_TESTS_MESSAGECAPTURE_H
