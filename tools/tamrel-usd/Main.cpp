// tamrel-usd: inspects and converts scenes through the host's scene
// interface (USD files, scene caches) and scene-cache layers through USD.

#include "Convert.h"
#include "Diagnostics.h"
#include "Inspect.h"
#include "Interrupts.h"
#include "Layers.h"
#include "ResourceLimits.h"
#include "Text.h"
#include "ToolError.h"

#include "TamrelUSD/PlugRegistration.h"

#include "Tamrel/Exception.h"

#include <pxr/base/work/detachedTask.h>
#include <pxr/pxr.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#if defined( __SANITIZE_ADDRESS__ )
// GCC announces the address sanitizer by a macro, Clang through `__has_feature`. That test is
// nested because a compiler lacking `__has_feature` could not parse it within a larger condition.
#define TAMRELUSD_LEAK_CHECK 1
#elif defined( __has_feature )
#if __has_feature( address_sanitizer )
#define TAMRELUSD_LEAK_CHECK 1
#endif
#endif
#ifdef TAMRELUSD_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

PXR_NAMESPACE_USING_DIRECTIVE
using namespace TamrelUSDTool;

namespace
{

const char *g_program = "tamrel-usd";

// The patch number is padded to two digits, as USD writes its releases: a patch of 5 prints as
// "05", one of 11 as "11". `TAMRELUSD_VERSION` must be a string literal, since it is joined to its
// neighbours by the compiler.
std::string versionText()
{
    return std::string( g_program ) + " " TAMRELUSD_VERSION " (OpenUSD " + std::to_string( PXR_MINOR_VERSION ) + "." +
           ( PXR_PATCH_VERSION < 10 ? "0" : "" ) + std::to_string( PXR_PATCH_VERSION ) + ")";
}

// The subcommand named on the command line, for messages about it.
std::string commandName( const CLI::App &app, int argc, char **argv )
{
    // Reads `argv` rather than the parser's state, so that it also works after a parse that
    // failed. The filter that accepts everything matters: without one, `get_subcommands` returns
    // just the commands that were parsed.
    for( int i = 1; i < argc; ++i )
    {
        for( const CLI::App *sub : app.get_subcommands( []( const CLI::App * ) { return true; } ) )
        {
            if( sub->get_name() == argv[i] )
            {
                return sub->get_name();
            }
        }
    }
    return std::string();
}

// Returns null for an empty or unknown name, which `unknownOption` allows for. The result belongs
// to `app`.
const CLI::App *namedCommand( const CLI::App &app, const std::string &name )
{
    for( const CLI::App *sub : app.get_subcommands( []( const CLI::App * ) { return true; } ) )
    {
        if( sub->get_name() == name )
        {
            return sub;
        }
    }
    return nullptr;
}

// The first argument of the command that starts with "-" and is neither an
// option of it nor an option's value (nor a number), or empty. CLI11 takes
// such an argument for an option it does not know and then reports what
// is missing ("OUT is required") rather than what is wrong: most often it
// is a file whose name starts with "-".
std::string unknownOption( const CLI::App &app, const std::string &command, int argc, char **argv )
{
    const CLI::App *sub = namedCommand( app, command );
    int i = 1;
    // Stops at the command's own word; the loop below then begins with the argument after it.
    while( sub && i < argc && argv[i] != command )
    {
        ++i;
    }
    // True while the previous argument is an option still waiting for its value. In "--depth -1"
    // the "-1" is therefore passed over as a value and not taken for an option.
    bool value = false;
    for( ++i; i < argc; ++i )
    {
        const std::string argument = argv[i];
        // What follows "--" is positional, even when it starts with "-".
        if( argument == "--" )
        {
            break;
        }
        if( value || argument.size() < 2 || argument[0] != '-' )
        {
            value = false;
            continue;
        }
        // For "--depth=2" the sign is at index 7, so `name` is "--depth". Without a sign `equals`
        // is npos and `substr` gives the whole argument.
        const std::size_t equals = argument.find( '=' );
        const std::string name = argument.substr( 0, equals );
        const CLI::Option *option = sub ? sub->get_option_no_throw( name ) : nullptr;
        if( !option )
        {
            // Options of the program itself, such as --version, count as known too.
            option = app.get_option_no_throw( name );
        }
        if( option )
        {
            // A flag takes no items, so the next argument is looked at on its own. After
            // "--depth=2" nothing is awaited either, as the value was in the same word.
            value = option->get_items_expected_max() > 0 && equals == std::string::npos;
            continue;
        }
        // A negative number is no option: `strtod` reads "-1.5" to its end, and the loop goes on.
        // In "-1x" it stops after 2 of the 3 characters, so that argument is returned as unknown.
        char *end = nullptr;
        std::strtod( argument.c_str(), &end );
        if( end != argument.c_str() + argument.size() )
        {
            return argument;
        }
    }
    return std::string();
}

// Times must be numbers a scene can be read at.
const CLI::Validator g_finite(
    []( std::string &text )
    {
        // A validator returns an empty string to accept. "inf" and "nan" convert to a double and
        // are refused here; text that is no number passes, leaving CLI11's own conversion to
        // report it.
        double value = 0.0;
        if( CLI::detail::lexical_cast( text, value ) && !std::isfinite( value ) )
        {
            return std::string( "a time must be a finite number, not " ) + text;
        }
        return std::string();
    },
    "" );

// Unlike `g_finite`, this also refuses text that does not convert: "2" and "0" pass, "-1", "1.5"
// and "all" do not.
const CLI::Validator g_depth(
    []( std::string &text )
    {
        long long value = 0;
        if( !CLI::detail::lexical_cast( text, value ) || value < 0 )
        {
            return "takes a whole number of levels, 0 or more, not " + text;
        }
        return std::string();
    },
    "" );

// The name stands both before the message and in the hint, giving "tamrel-usd ls: ... (see
// tamrel-usd ls --help)", or just the program's name when `command` is empty. Callers hand the
// returned 2 on as the exit status.
int usageError( const std::string &command, const std::string &text )
{
    const std::string name = command.empty() ? g_program : std::string( g_program ) + " " + command;
    std::cerr << name << ": " << Text::printable( text ) << " (see " << name << " --help)\n";
    return 2;
}

int failure( const std::string &text )
{
    // What was printed before goes first. One line, whatever the texts of
    // the files and libraries hold: newlines and other control characters
    // are escaped.
    std::cout.flush();
    std::cerr << g_program << ": " << Text::printable( text ) << "\n";
    return 1;
}

// Runs one piece of work, giving the exit status it earns: 0, 1 for a
// failure and 2 for a usage error, each with its message.
int guarded( const std::string &command, const std::function<void()> &work )
{
    // The order of the handlers matters: `std::bad_alloc` is a `std::exception`, so the general
    // handler must stay last or the message about memory would never be chosen. An exception of
    // none of these types passes through to the caller.
    try
    {
        work();
    }
    catch( const UsageError &e )
    {
        return usageError( command, e.what() );
    }
    catch( const Failure &e )
    {
        return failure( e.what() );
    }
    catch( const Tamrel::Cancelled & )
    {
        return failure( "cancelled" );
    }
    catch( const std::bad_alloc & )
    {
        return failure( ResourceLimits::outOfMemoryText() );
    }
    catch( const std::exception &e )
    {
        return failure( e.what() );
    }
    return 0;
}

// Runs `work` for each file, as usdcat does: a file that fails is reported
// and the others are still done; the status is the worst one. A usage error
// stops at once, as it would fail every file alike.
int forEachFile( const std::string &command, const std::vector<std::string> &files,
                 const std::function<void( const std::string &file )> &work )
{
    int status = 0;
    for( const std::string &file : files )
    {
        const int fileStatus = guarded( command, [&] { work( file ); } );
        if( fileStatus == 2 )
        {
            return 2;
        }
        // A later success does not hide an earlier failure: files giving 0, 1 and 0 end with 1.
        status = std::max( status, fileStatus );
    }
    return status;
}

// --mask and --unloaded, as USD's tools spell them.
void addStageOptions( CLI::App &command, std::string &mask, bool &unloaded )
{
    // Both variables are bound by reference and written during the parse, so they must outlive it.
    // `run` binds the same pair to several commands, which cannot clash because one command is
    // parsed per run.
    command
        .add_option( "--mask", mask,
                     "Open the USD stage limited to these prims, with their ancestors and descendants: absolute "
                     "prim paths separated by commas" )
        ->option_text( "PRIMPATH[,PRIMPATH...]" );
    command.add_flag( "--unloaded", unloaded, "Leave the USD stage's payloads unloaded" );
}

// Declares the commands with their options bound to locals, parses, turns the mask and frame range
// from text into values, then runs the branch of the chosen command. Returns the exit status
// instead of exiting, so that `main` can do its orderly shutdown on every path. A new command
// needs its declaration above the parse and a branch below it.
int run( int argc, char **argv )
{
    // Keeps the library, and with it the USD formats and the scene-cache
    // layer it registers.
    TamrelUSD::PlugRegistration::registerPlugins();
    // Both handlers are set before anything is parsed or written, so they are in place when an
    // `OutputFile` registers its temporary directory.
    Diagnostics::install();
    Interrupts::install();

    CLI::App app( "Inspects and converts scenes: USD files (.usd, .usda, .usdc, .usdz) and scene caches "
                  "(.scc, .lscc).",
                  g_program );
    app.set_version_flag( "-V,--version", versionText() );
    // Exactly one command must be given. Taking the front of the parsed commands further down
    // relies on this.
    app.require_subcommand( 1 );
    app.footer( "Run \"tamrel-usd COMMAND --help\" for the options of a command." );

    std::string maskText;
    bool unloaded = false;

    Inspect::ListOptions listOptions;
    std::vector<std::string> listFiles;
    CLI::App *ls = app.add_subcommand( "ls", "List the locations of scenes, indented by depth, with the type of "
                                             "each location's object." );
    ls->footer( "Several files are listed one after another, each under its name.\n\nExample:\n  tamrel-usd ls "
                "shot.usda --depth 2" );
    ls->add_option( "FILE", listFiles, "Scenes to list" )->required();
    ls->add_option( "--depth", listOptions.depth, "List down to this depth only (the root is depth 0)" )
        ->check( g_depth );
    addStageOptions( *ls, maskText, unloaded );

    Inspect::DumpOptions dumpOptions;
    std::vector<std::string> dumpFiles;
    double dumpFrame = 0.0;
    CLI::App *dump = app.add_subcommand( "dump", "Print scenes as JSON: every location with its children, "
                                                 "transform, bound, attributes, tags and object." );
    dump->footer( "Arrays are given as their sizes unless --values is passed. Several files give one document "
                  "each, one after another.\n\nExamples:\n  tamrel-usd dump shot.scc --path /world/set/ground "
                  "--time 0.5 --values\n  tamrel-usd dump shot.usda --frame 12" );
    dump->add_option( "FILE", dumpFiles, "Scenes to dump" )->required();
    // Kept so that --frame can exclude it: giving both is a parse error, whichever comes first.
    CLI::Option *dumpTime =
        dump->add_option( "--time", dumpOptions.time, "Time to read at, in seconds (default 0)" )->check( g_finite );
    dump->add_option( "--frame", dumpFrame,
                      "Frame to read at instead: a USD time code, or a frame of a scene cache's rate" )
        ->check( g_finite )
        ->excludes( dumpTime );
    dump->add_option( "--path", dumpOptions.path, "Dump only this location and its descendants, e.g. /a/b" );
    dump->add_flag( "--values", dumpOptions.values, "Print arrays in full instead of their sizes" );
    addStageOptions( *dump, maskText, unloaded );

    Convert::Options convertOptions;
    std::string frameRange;
    CLI::App *convert =
        app.add_subcommand( "convert", "Copy a scene into a new file of any writable format: hierarchy, transforms, "
                                       "bounds, attributes, tags and objects." );
    convert->footer( "Without --time, --frame or --frames a scene cache is copied at its own sample times, a USD "
                     "file at every frame of its time range, else at every time its values are sampled at, else "
                     "at frame 0. OUT is written in a temporary folder beside it and moved into place when "
                     "complete.\n\nExamples:\n  tamrel-usd convert shot.usda shot.scc\n  tamrel-usd convert "
                     "shot.scc shot.usdc --frames 1:48 --force" );
    convert->add_option( "IN", convertOptions.input, "Scene to read" )->required();
    convert->add_option( "OUT", convertOptions.output, "File to write; its extension chooses the format" )->required();
    // An option bound to a list would otherwise take every value that follows it. With `expected(
    // 1 )` each use takes one, so "--time 1 --time 2 IN OUT" gives the times 1 and 2 and leaves IN
    // and OUT to the positionals.
    convert->add_option( "--time", convertOptions.times, "Copy at this time in seconds (repeatable)" )
        ->expected( 1 )
        ->multi_option_policy( CLI::MultiOptionPolicy::TakeAll )
        ->check( g_finite );
    convert
        ->add_option( "--frame", convertOptions.frames,
                      "Copy at this frame (repeatable): a USD time code, or a frame of a scene cache's rate" )
        ->expected( 1 )
        ->multi_option_policy( CLI::MultiOptionPolicy::TakeAll )
        ->check( g_finite );
    // Kept as text during the parse and read afterwards by `Convert::parseFrameRange`, inside
    // `guarded`, so that a malformed range is reported like other errors.
    convert->add_option( "--frames", frameRange,
                         "Copy at frames START to END every STEP (default 1), at the source's frame rate" );
    convert->add_flag( "--force", convertOptions.force, "Replace OUT when it exists" );
    convert->add_flag( "--quiet", convertOptions.quiet, "No progress bar" );
    addStageOptions( *convert, maskText, unloaded );

    std::string layerInput;
    std::string layerOutput;
    bool layerForce = false;
    CLI::App *layer = app.add_subcommand(
        "layer", "Open a file as a USD layer and export it to another layer format: a scene cache to .usda or "
                 ".usdc, a USD layer to a scene cache." );
    layer->footer( "Examples:\n  tamrel-usd layer shot.scc shot.usda\n  tamrel-usd layer shot.usda shot.scc" );
    layer->add_option( "IN", layerInput, "Layer to read" )->required();
    layer->add_option( "OUT", layerOutput, "File to write; its extension chooses the format" )->required();
    layer->add_flag( "--force", layerForce, "Replace OUT when it exists" );

    Layers::TextOptions catOptions;
    std::vector<std::string> catFiles;
    CLI::App *cat = app.add_subcommand(
        "cat", "Print files' USD layers as .usda text (scene caches too), or with --flatten their composed stages." );
    cat->footer( "Several files are printed one after another, as usdcat prints them.\n\nExamples:\n  tamrel-usd "
                 "cat shot.scc\n  tamrel-usd cat shot.usda --flatten --mask /shot/set" );
    cat->add_option( "FILE", catFiles, "Layers to print" )->required();
    CLI::Option *flatten = cat->add_flag( "-f,--flatten", catOptions.flatten,
                                          "Compose the stage each file is the root layer of and print it flattened" );
    addStageOptions( *cat, maskText, unloaded );
    // Without --flatten `printText` reads a single layer and ignores the stage options, so asking
    // for them alone is an error rather than silently without effect. `get_option` throws for a
    // name not yet added, so these lines must follow `addStageOptions`.
    cat->get_option( "--mask" )->needs( flatten );
    cat->get_option( "--unloaded" )->needs( flatten );

    std::string primsFile;
    CLI::App *prims = app.add_subcommand(
        "prims", "List a layer's prim specs and, for each attribute, the host data type its value converts to." );
    prims->footer( "Example:\n  tamrel-usd prims shot.usda" );
    prims->add_option( "FILE", primsFile, "Layer to list" )->required();

    try
    {
        // Requests for help and the version also arrive as exceptions derived from
        // `CLI::ParseError`. Their handlers must come before the general one, or --help would end
        // as a usage error.
        app.parse( argc, argv );
    }
    catch( const CLI::CallForHelp &e )
    {
        // Prints the help and gives the status for it, 0; despite its name it does not end the
        // process.
        return app.exit( e );
    }
    catch( const CLI::CallForAllHelp &e )
    {
        return app.exit( e );
    }
    catch( const CLI::CallForVersion &e )
    {
        return app.exit( e );
    }
    catch( const CLI::ParseError &e )
    {
        const std::string command = commandName( app, argc, argv );
        if( command.empty() )
        {
            // No known command was named, so the first argument without a leading "-" is taken for
            // a misspelt one: "tamrel-usd lst shot.usda" reports "lst".
            for( int i = 1; i < argc; ++i )
            {
                if( argv[i][0] != '-' )
                {
                    return usageError( command, "unknown command \"" + std::string( argv[i] ) + "\"" );
                }
            }
            if( argc == 1 )
            {
                return usageError( command, "no command given" );
            }
        }
        const std::string unknown = unknownOption( app, command, argc, argv );
        // Looks for either character, not for the pair. "-shot.usda" holds a dot and is explained
        // as a file name, while "--dpeth" holds neither and is reported below as an unknown
        // option. An empty `unknown` matches neither case.
        if( unknown.find_first_of( "./" ) != std::string::npos )
        {
            return usageError( command, "\"" + unknown +
                                            "\" is not an option; a file whose name starts with \"-\" is "
                                            "given as \"./" +
                                            unknown + "\" or after \"--\"" );
        }
        if( !unknown.empty() )
        {
            return usageError( command, "unknown option \"" + unknown + "\"" );
        }
        // No stray option was found, so CLI11's own message, such as a missing OUT, describes the
        // problem.
        return usageError( command, e.what() );
    }

    const std::string command = commandName( app, argc, argv );
    SceneFiles::StageOptions stageOptions;
    // Finishes the option values that need more than CLI11's conversion. It runs once, before any
    // file is opened, so a bad mask is reported a single time and not for each file.
    const int parsed = guarded( command,
                                [&]
                                {
                                    const CLI::App *chosen = app.get_subcommands().front();
                                    // Null for `layer` and `prims`, which have no --mask. Testing
                                    // the count rather than the text lets an empty mask that was
                                    // given reach `parseMask` too.
                                    const CLI::Option *mask = chosen->get_option_no_throw( "--mask" );
                                    if( mask && mask->count() )
                                    {
                                        stageOptions.mask = SceneFiles::parseMask( maskText );
                                    }
                                    stageOptions.unloaded = unloaded;
                                    if( !frameRange.empty() )
                                    {
                                        convertOptions.frameRange = Convert::parseFrameRange( frameRange );
                                    }
                                } );
    if( parsed )
    {
        return parsed;
    }

    int status = 0;
    if( ls->parsed() )
    {
        listOptions.stage = stageOptions;
        // Set once a file has been listed in full, so the blank line separates listings: two files
        // give "a:" and then "\nb:". If the first one fails, the second heading starts without a
        // blank line.
        bool listed = false;
        status = forEachFile( command, listFiles,
                              [&]( const std::string &file )
                              {
                                  listOptions.file = file;
                                  // A single file is listed without a heading.
                                  if( listFiles.size() > 1 )
                                  {
                                      listOptions.heading = ( listed ? "\n" : "" ) + Text::printable( file ) + ":";
                                  }
                                  Inspect::list( listOptions, std::cout );
                                  listed = true;
                              } );
    }
    else if( dump->parsed() )
    {
        dumpOptions.stage = stageOptions;
        // The frame is copied only when the option was given, so that an explicit "--frame 0" can
        // be told from no frame at all.
        if( dump->count( "--frame" ) )
        {
            dumpOptions.frame = dumpFrame;
        }
        status = forEachFile( command, dumpFiles,
                              [&]( const std::string &file )
                              {
                                  dumpOptions.file = file;
                                  Inspect::dump( dumpOptions, std::cout );
                              } );
    }
    else if( convert->parsed() )
    {
        convertOptions.stage = stageOptions;
        // `convert`, `layer` and `prims` take one input, so they call `guarded` directly instead
        // of `forEachFile`.
        status = guarded( command, [&] { Convert::convert( convertOptions ); } );
    }
    else if( layer->parsed() )
    {
        status = guarded( command, [&] { Layers::exportLayer( layerInput, layerOutput, layerForce ); } );
    }
    else if( cat->parsed() )
    {
        catOptions.stage = stageOptions;
        status = forEachFile( command, catFiles,
                              [&]( const std::string &file ) { Layers::printText( file, catOptions, std::cout ); } );
    }
    else if( prims->parsed() )
    {
        status = guarded( command, [&] { Layers::printPrims( primsFile, std::cout ); } );
    }
    // Output is buffered, so a full disk may show only at this flush; the stream also remembers an
    // earlier write that failed. The run then ends with 1 even when the command itself succeeded.
    if( !std::cout.flush() )
    {
        return failure( std::string( "cannot write to standard output: " ) + std::strerror( errno ) );
    }
    return status;
}

} // namespace

int main( int argc, char **argv )
{
    // Comes before `run`, and so before the plugins are registered and any scene is read.
    ResourceLimits::install();
    const int status = run( argc, argv );
    // USD frees released stages and layers on detached tasks, the first of
    // which starts a thread of USD's own that waits inside TBB for them and
    // is never stopped; exit() would destroy TBB's and the libraries' static
    // state under it (an abort in a few hundred runs). So the tool lets that
    // work finish, flushes what it wrote, runs the leak check exit() would
    // run in sanitized builds, and ends without running static destructors.
    Work_GetDetachedDispatcher().Wait();
    // `std::_Exit` flushes nothing, so text still in the C++ streams or in C's `FILE` buffers
    // would be lost without these three calls.
    std::cout.flush();
    std::cerr.flush();
    std::fflush( nullptr );
#ifdef TAMRELUSD_LEAK_CHECK
    // By default this ends the process itself with an error status when it finds leaks, so the
    // line below is reached only without any.
    __lsan_do_leak_check();
#endif
    // `run` has returned, so its locals are gone and the `OutputFile` of an export has already
    // removed its temporary directory. An object still alive here would not be destroyed, so
    // cleanup that must happen belongs inside `run`.
    std::_Exit( status );
}
