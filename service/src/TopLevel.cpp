/*
 * Turns whatever the work throws into one line on the given stream and a failure status, so the
 * caller gets a number instead of an exception.
 */
#include "TopLevel.h"

#include <exception>
#include <zmq.hpp>

#include "tarnweld/base/Exception.h"

namespace Tarnweld::Core {

namespace {

constexpr int kExitFailure = 1;

}  // namespace

int RunGuarded(const std::function<void()>& work, std::ostream& err)
{
    try {
        work();
        return 0;
    } catch (const Tarnweld::Exception& error) {
        err << "tarnweld-core service finished: " << error.what() << std::endl;
    } catch (const zmq::error_t& error) {
        // zmq::error_t derives from std::exception, so this handler has to stand before the
        // general one to be reached.
        err << "tarnweld-core service finished with zmq exception: " << error.what() << std::endl;
    } catch (const std::exception& error) {
        err << "tarnweld-core service finished with excception: " << error.what() << std::endl;
    } catch (...) {
        err << "tarnweld-core service finished with unknown exception." << std::endl;
    }
    return kExitFailure;
}

}  // namespace Tarnweld::Core
