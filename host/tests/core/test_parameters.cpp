/*
 * Tests how a Parameter tracks its value and its owner. setValue, copy assignment and configure
 * emit signalChanged only in the cases checked here. configure reads a Properties entry by the
 * parameter's name, or else by a deprecated name, and logs a notice when it does. configuration
 * writes the value, default, type and attributes back. Settings is a Configurable with five
 * registered parameters, emissions counts the signals fired during one action, and LogCapture
 * replaces console output with a sink for one test. The later tests check that copies, moves and
 * destruction leave each parameter registered with exactly the owner it points to.
 */
#include <kestrava/core/Configurable.h>
#include <kestrava/core/Log.h>
#include <kestrava/core/Parameter.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Kestrava;

namespace {

// Captures log messages for the lifetime of the object.
class LogCapture
{
public:
	struct Message
	{
		int level;
		std::string category, text;
	};
	// Saves the global level so a test may change it freely, and turns console output off so
	// captured messages are not printed as well; the destructor undoes both.
	LogCapture()
	{
		m_previousLevel = Log::g_globalLevel;
		Log::setConsoleOutput(false);
		// The sink captures this, so it must be removed before the object dies, which the
		// destructor does first.
		m_id = Log::addSink([this](int l, const std::string& c, const std::string& t) { messages.push_back({l, c, t}); });
	}
	~LogCapture()
	{
		Log::removeSink(m_id);
		Log::setConsoleOutput(true);
		Log::g_globalLevel = m_previousLevel;
	}
	std::vector<Message> messages;

private:
	int m_id;
	int m_previousLevel;
};

enum class Norm : int
{
	L1 = 0,
	L2 = 1,
	Hamming = 2,
};

// Each Parameter passes this as its owner, so every Settings starts with five registered
// parameters, the count several tests check.
struct Settings : Configurable
{
	Parameter<int> count{"count", 3, this};
	Parameter<double> threshold{"threshold", 0.5, this};
	Parameter<Eigen::Matrix4d> transform{"transform", Eigen::Matrix4d::Zero(), this};
	Parameter<Norm> norm{"norm", Norm::L2, this};
	Parameter<std::string> label{"label", "x", this};
};

// Connects a counter only for the length of action and disconnects it afterwards, so each call
// counts its own emissions, e.g. 0 when setValue gives the current value.
int emissions(ParameterBase& p, const std::function<void()>& action)
{
	int n = 0;
	auto c = p.signalChanged.connect(nullptr, [&] { ++n; });
	action();
	p.signalChanged.disconnect(c.get());
	return n;
}

}    // namespace

TEST(Parameters, SetValueEmitsOnlyOnRealChange)
{
	Settings s;
	// count starts at its default 3, so setting 3 is no change and setting 4 is one.
	EXPECT_EQ(emissions(s.count, [&] { s.count.setValue(3); }), 0);
	EXPECT_EQ(emissions(s.count, [&] { s.count.setValue(4); }), 1);
	EXPECT_EQ(emissions(s.label, [&] { s.label.setValue(std::string("x")); }), 0);
	EXPECT_EQ(emissions(s.label, [&] { s.label.setValue(std::string("y")); }), 1);
}

TEST(Parameters, NaNAlwaysCountsAsChange)
{
	Settings s;
	const double nan = std::numeric_limits<double>::quiet_NaN();
	s.threshold.setValue(nan);
	// NaN compares unequal to itself, so storing NaN again counts as a change; for the matrix, one
	// NaN entry is enough.
	EXPECT_EQ(emissions(s.threshold, [&] { s.threshold.setValue(nan); }), 1);
	Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
	m(2, 3) = nan;
	s.transform.setValue(m);
	EXPECT_EQ(emissions(s.transform, [&] { s.transform.setValue(m); }), 1);
	EXPECT_TRUE(std::isnan(s.transform.value()(2, 3)));
}

TEST(Parameters, CopyAssignmentAlwaysEmitsButNotForSelf)
{
	Settings a, b;
	b.count.addDeprecatedName("old");
	// Both parameters hold 3 here, yet copy assignment still emits; only assignment to itself
	// stays silent.
	EXPECT_EQ(emissions(b.count, [&] { b.count = a.count; }), 1);    // identical values still emit
	EXPECT_EQ(emissions(b.count, [&] { b.count = b.count; }), 0);
	a.count.setAttribute("unit", "px");
	a.count.setType(PropertiesDetail::Path);
	a.count.setValue(9);
	b.count = a.count;
	EXPECT_EQ(b.count.value(), 9);
	EXPECT_EQ(b.count.attributes().at("unit"), "px");
	EXPECT_EQ(b.count.type(), PropertiesDetail::Path);
	// name, parent and deprecated names stay the target's
	EXPECT_EQ(b.count.parent(), &b);
	EXPECT_EQ(b.count.deprecatedNames(), std::vector<std::string>{"old"});
}

TEST(Parameters, ConfigurePrefersNameThenFirstDeprecatedName)
{
	struct Case
	{
		std::vector<std::pair<std::string, int>> stored;
		int expected;
		std::string notice;    // deprecated name named by the notice, "" for none
	};
	// The real name wins over a deprecated one. A lone old2 is used. With both deprecated names
	// present, old1 wins because it comes first in setDeprecatedNames, even though old2 was stored
	// first. An unrelated key leaves the default 3.
	const std::vector<Case> cases = {
		{{{"count", 7}, {"old1", 8}}, 7, ""},
		{{{"old2", 9}}, 9, "old2"},
		{{{"old2", 9}, {"old1", 5}}, 5, "old1"},
		{{{"other", 1}}, 3, ""},
	};
	for (const Case& c : cases)
	{
		LogCapture log;
		// Trace lets the deprecation notice pass the level check; the next test shows it dropped
		// at Error.
		Log::g_globalLevel = Log::Trace;
		Settings s;
		s.count.setDeprecatedNames({"old1", "old2"});
		Properties p;
		for (const auto& [k, v] : c.stored)
			p.setParam(k, v);
		const int emitted = emissions(s.count, [&] { s.count.configure(&p); });
		EXPECT_EQ(s.count.value(), c.expected);
		// A signal is expected only when the value read differs from the default 3.
		EXPECT_EQ(emitted, c.expected != 3 ? 1 : 0);
		if (c.notice.empty())
			EXPECT_TRUE(log.messages.empty());
		else
		{
			ASSERT_EQ(log.messages.size(), 1u);
			EXPECT_EQ(log.messages[0].level, 3);
			EXPECT_EQ(log.messages[0].category, "Core.Parameter");
			EXPECT_EQ(log.messages[0].text, "Using deprecated parameter name '" + c.notice + "'. Please use: 'count' instead.");
		}
	}
}

// At Error level the notice is filtered out, but the value under the deprecated name is still
// taken.
TEST(Parameters, DeprecatedNoticeSilentAboveLevelThreeButValueTaken)
{
	LogCapture log;
	Log::g_globalLevel = Log::Error;
	Settings s;
	s.count.addDeprecatedName("old");
	Properties p;
	p.setParam("old", 11);
	s.count.configure(&p);
	EXPECT_EQ(s.count.value(), 11);
	EXPECT_TRUE(log.messages.empty());
}

TEST(Parameters, ConfigurationWritesValueDefaultTypeAndAttributes)
{
	Settings s;
	s.count.setValue(5);
	Properties p;
	s.count.configuration(&p);
	const Properties::Param* entry = p.findParam("count");
	ASSERT_NE(entry, nullptr);
	EXPECT_EQ(entry->value, "5");
	EXPECT_EQ(entry->defaultValue, std::optional<std::string>("3"));
	EXPECT_EQ(entry->type, PropertiesDetail::None);
	EXPECT_TRUE(entry->attributes.empty());

	// without default: the one-value form; attributes in key order
	Parameter<int> bare("bare", 1, nullptr, std::nullopt);
	bare.setAttribute("z", "1");
	bare.setAttribute("a", "2");
	bare.setType(PropertiesDetail::Enum);
	bare.configuration(&p);
	entry = p.findParam("bare");
	ASSERT_NE(entry, nullptr);
	EXPECT_FALSE(entry->defaultValue.has_value());
	EXPECT_EQ(entry->type, PropertiesDetail::Enum);
	// Attributes come back in key order, so a precedes z although z was set first.
	ASSERT_EQ(entry->attributes.size(), 2u);
	EXPECT_EQ(entry->attributes[0].key, "a");
	EXPECT_EQ(entry->attributes[1].key, "z");
}

// An enum parameter keeps the integer read, even 17, which is outside Norm's three values, and
// writes the same integer back.
TEST(Parameters, EnumerationReadsOutOfRangeIntegersUnchanged)
{
	Settings s;
	Properties p;
	p.setParam("norm", 17);
	s.norm.configure(&p);
	EXPECT_EQ(static_cast<int>(s.norm.value()), 17);
	Properties out;
	s.norm.configuration(&out);
	int stored = 0;
	ASSERT_TRUE(out.param("norm", stored));
	EXPECT_EQ(stored, 17);
}

// A null Properties is a no-op for one parameter and for the whole Configurable; an empty one
// leaves the default.
TEST(Parameters, ConfigureNullAndAbsentKeyChangeNothing)
{
	Settings s;
	EXPECT_EQ(emissions(s.count, [&] { s.count.configure(nullptr); }), 0);
	s.configure(nullptr);
	Properties empty;
	s.configure(&empty);
	EXPECT_EQ(s.count.value(), 3);
}

// The copy's parameters register with the copy, so both objects report five. Configuring and
// writing the copy after the source is destroyed shows it keeps no link to the source.
TEST(Parameters, CopiedParametersBelongToTheCopy)
{
	auto source = std::make_unique<Settings>();
	source->count.setValue(12);
	Settings copy(*source);
	EXPECT_EQ(copy.count.parent(), &copy);
	EXPECT_EQ(copy.parameters().size(), 5u);
	EXPECT_EQ(source->parameters().size(), 5u);
	// destroying the source first must leave the copy intact
	source.reset();
	Properties p;
	p.setParam("count", 4);
	copy.configure(&p);
	EXPECT_EQ(copy.count.value(), 4);
	Properties out;
	copy.configuration(&out);
	EXPECT_EQ(out.params().size(), 5u);
}

// A Parameter copied on its own has no owner and does not add a sixth entry to s.
TEST(Parameters, StandaloneCopyHasNoOwner)
{
	Settings s;
	Parameter<int> loose(s.count);
	EXPECT_EQ(loose.parent(), nullptr);
	EXPECT_EQ(s.parameters().size(), 5u);
	EXPECT_EQ(loose.value(), 3);
}

// The count change reaches the owner's signal; setting threshold to its current 0.5 does not, so n
// ends at 1.
TEST(Parameters, ChangeOfParameterReachesOwnerSignal)
{
	Settings s;
	int n = 0;
	s.signalChanged.connect(nullptr, [&] { ++n; });
	s.count.setValue(100);
	s.threshold.setValue(0.5);    // unchanged
	EXPECT_EQ(n, 1);
}

TEST(Parameters, ConfigureDefaultsRestoresDefaults)
{
	Settings s;
	s.count.setValue(1);
	s.label.setValue(std::string("changed"));
	s.configureDefaults();
	EXPECT_EQ(s.count.value(), 3);
	EXPECT_EQ(s.label.value(), "x");
}

TEST(Parameters, MoveConstructionCopiesAndLeavesTheSourceWithItsOwner)
{
	Settings s;
	s.count.setDeprecatedNames({"old"});
	s.count.setAttribute("unit", "px");
	s.count.setType(PropertiesDetail::Path);
	s.count.setValue(8);

	// Move construction copies name, deprecated names, attributes, type, value and default, but
	// not the owner. The source keeps value 8 and stays registered.
	Parameter<int> moved(std::move(s.count));
	EXPECT_EQ(moved.name(), "count");
	EXPECT_EQ(moved.deprecatedNames(), std::vector<std::string>{"old"});
	EXPECT_EQ(moved.attributes().at("unit"), "px");
	EXPECT_EQ(moved.type(), PropertiesDetail::Path);
	EXPECT_EQ(moved.value(), 8);
	EXPECT_EQ(moved.defaultValue(), std::optional<int>(3));
	EXPECT_EQ(moved.parent(), nullptr);    // not inside a copy of the owner

	EXPECT_EQ(s.count.value(), 8);
	EXPECT_EQ(s.count.parent(), &s);
	EXPECT_EQ(s.parameters().size(), 5u);
}

TEST(Parameters, DestructionUnregistersFromTheOwnerAndOutlivesIt)
{
	Settings owner;
	// Passing &owner registers a sixth parameter; reset unregisters it again.
	auto extra = std::make_unique<Parameter<int>>("extra", 1, &owner);
	ASSERT_EQ(owner.parameters().size(), 6u);
	extra.reset();
	EXPECT_EQ(owner.parameters().size(), 5u);
	EXPECT_EQ(owner.parameter("extra"), nullptr);

	// a parameter registered with an owner that dies first is left without one
	auto survivor = std::make_unique<Parameter<int>>("survivor", 1, nullptr);
	{
		Settings shortLived;
		// When the owner dies first, the parameter's parent becomes null, so the later setValue
		// has no owner to notify.
		shortLived.registerParameter(survivor.get());
		EXPECT_EQ(survivor->parent(), &shortLived);
	}
	EXPECT_EQ(survivor->parent(), nullptr);
	survivor->setValue(2);    // no owner to tell any more
	survivor.reset();
}
