#pragma once

namespace Kestrava {
namespace Utils {
/// Base of classes that must not be copied.
class NotCopyable
{
protected:
	NotCopyable() = default;
	~NotCopyable() = default;

public:
	NotCopyable(const NotCopyable&) = delete;
	NotCopyable& operator=(const NotCopyable&) = delete;
};
}    // namespace Utils

namespace PySDKDevTools {
/// An object that registers a group of Python bindings.
class BindingsInterface : public Utils::NotCopyable
{
public:
	virtual ~BindingsInterface() = default;
	virtual void bind() = 0;
};
}    // namespace PySDKDevTools
}    // namespace Kestrava
