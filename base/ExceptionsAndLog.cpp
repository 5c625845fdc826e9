// The Python faces of the host exceptions, and control of the host log.

#include "BaseBindings.h"

#include <kestrava/core/AfterFork.h>
#include <kestrava/core/Exceptions.h>
#include <kestrava/core/Log.h>

#include <pybind11/stl.h>

#include <mutex>
#include <tuple>
#include <vector>

namespace Kestrava {
namespace BasePython {

namespace {

/// The exception classes live as long as the interpreter: the references are
/// deliberately never released (a static py::object would be released after
/// the interpreter is gone).
PyObject* g_algorithmExecutionError = nullptr;
PyObject* g_incompatibleError = nullptr;
PyObject* g_ioError = nullptr;
PyObject* g_integerRangeError = nullptr;

PyObject* createException(py::module_& package, const char* name, PyObject* bases, const char* doc)
{
	const std::string fullName = package.attr("__name__").cast<std::string>() + "." + name;
	PyObject* type = PyErr_NewExceptionWithDoc(fullName.c_str(), doc, bases, nullptr);
	if (!type)
		throw py::error_already_set();
	package.attr(name) = py::handle(type);
	return type;
}

}    // namespace

void bindExceptions(py::module_& package)
{
	g_algorithmExecutionError = createException(package, "AlgorithmExecutionError", PyExc_RuntimeError,
												"A host algorithm failed or produced no usable output.");
	g_incompatibleError = createException(package, "IncompatibleError", PyExc_RuntimeError,
										  "Settings the host cannot run, such as an unavailable model type.");
	// An OSError as file errors are in Python, and a RuntimeError as every
	// host failure is.
	py::tuple ioBases = py::make_tuple(py::handle(PyExc_OSError), py::handle(PyExc_RuntimeError));
	g_ioError = createException(package, "IOError", ioBases.ptr(), "A file cannot be read or written, or is of an unsupported kind.");
	// A TypeError as every argument the binding layer refuses is, and an
	// OverflowError as Python's own integers that do not fit are.
	py::tuple rangeBases = py::make_tuple(py::handle(PyExc_TypeError), py::handle(PyExc_OverflowError));
	g_integerRangeError = createException(package, "IntegerRangeError", rangeBases.ptr(),
										  "An integer outside the range of the field or argument it is given for.");

	// Translators live in the internals shared by every extension built with
	// the same binding library, so throws from other extensions land here too.
	py::register_exception_translator([](std::exception_ptr p) {
		try
		{
			if (p)
				std::rethrow_exception(p);
		}
		catch (const PySDKDevTools::AlgorithmExecutionError& e)
		{
			PyErr_SetString(g_algorithmExecutionError, e.what());
		}
		catch (const PySDKDevTools::IncompatibleError& e)
		{
			PyErr_SetString(g_incompatibleError, e.what());
		}
		catch (const PySDKDevTools::IOError& e)
		{
			PyErr_SetString(g_ioError, e.what());
		}
		catch (const PySDKDevTools::IntegerRangeError& e)
		{
			PyErr_SetString(g_integerRangeError, e.what());
		}
	});
}

namespace {

/// The lock of every capture's messages: a sink runs on whatever thread logs,
/// in a forked child too, which must not find it held by a thread it lacks.
struct CaptureLock
{
	std::mutex mutex;
};

std::mutex& captureMutex()
{
	return AfterFork::keptWhole<CaptureLock>().mutex;
}

/// Collects log messages between __enter__ and __exit__. The sink only
/// appends to a locked buffer: it may run on any thread and never touches Python.
class LogCapture
{
public:
	using Message = std::tuple<int, std::string, std::string>;

	~LogCapture() { stop(); }

	void start()
	{
		if (m_sinkId)
			return;
		auto buffer = m_buffer;
		m_sinkId = Log::addSink([buffer](int level, const std::string& category, const std::string& text) {
			std::lock_guard<std::mutex> lock(captureMutex());
			buffer->messages.emplace_back(level, category, text);
		});
	}
	void stop()
	{
		if (m_sinkId)
			Log::removeSink(m_sinkId);
		m_sinkId = 0;
	}
	std::vector<Message> messages() const
	{
		std::lock_guard<std::mutex> lock(captureMutex());
		return m_buffer->messages;
	}
	void clear()
	{
		std::lock_guard<std::mutex> lock(captureMutex());
		m_buffer->messages.clear();
	}

private:
	struct Buffer
	{
		std::vector<Message> messages;
	};
	std::shared_ptr<Buffer> m_buffer = std::make_shared<Buffer>();
	int m_sinkId = 0;
};

}    // namespace

void bindLog(py::module_& package, py::module_& core)
{
	// Lets the tests of the log capture produce messages as host code does.
	core.def(
		"_emit_log",
		[](int level, const std::string& category, const std::string& text) {
			KESTRAVA_LOG(static_cast<Log::Level>(level), category.c_str(), text);
		},
		py::arg("level"), py::arg("category"), py::arg("text"));

	package.def(
		"set_log_level", [](int level) { Log::g_globalLevel = level; }, py::arg("level"),
		"Sets the host log threshold: messages below `level` are dropped (0 trace, 1 debug, 2 info, 3 warning, 4 error, "
		"5 fatal; default 3).");
	package.def(
		"log_level", []() { return Log::g_globalLevel.load(); }, "The host log threshold.");

	py::class_<LogCapture>(package, "LogCapture",
						   "Collects the host log messages emitted while it is active (a context manager).")
		.def("__enter__", [](LogCapture& c) -> LogCapture& { c.start(); return c; }, py::return_value_policy::reference)
		.def("__exit__", [](LogCapture& c, const py::args&) { c.stop(); return false; })
		.def_property_readonly("messages", &LogCapture::messages, "The collected messages as (level, category, text) tuples.")
		.def("clear", &LogCapture::clear, "Forgets the collected messages.");
	package.def(
		"capture_log", []() { return std::make_unique<LogCapture>(); },
		"A context manager that collects the host log messages emitted inside it: "
		"``with kestrava.capture_log() as log: ...`` then ``log.messages``.");
}

}    // namespace BasePython
}    // namespace Kestrava
