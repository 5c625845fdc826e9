"""The public surface of kestrava and kestrava.vision found by introspection:
every callable with the parameters of each overload (from pybind11's
signature lines, or inspect for Python functions), and a builder of valid
arguments from their type texts."""
import re


def is_path_name(name):
    return any(word in name for word in ("path", "file", "folder", "directory"))



def _split_top(text, separator=","):
    """`text` split at `separator` outside brackets and quotes."""
    parts, depth, quote, current = [], 0, None, []
    for ch in text:
        if quote:
            current.append(ch)
            if ch == quote:
                quote = None
            continue
        if ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        if ch == separator and depth == 0:
            parts.append("".join(current).strip())
            current = []
        else:
            current.append(ch)
    if "".join(current).strip():
        parts.append("".join(current).strip())
    return parts


class Param:
    def __init__(self, name, type_text, has_default, keyword_only=False, variadic=False):
        self.name, self.type, self.has_default = name, type_text, has_default
        self.keyword_only, self.variadic = keyword_only, variadic

    def positional_only(self):
        return re.fullmatch(r"arg\d+", self.name) is not None


def _parse_signature(line, name):
    """The parameters of one pybind11 signature line, or None."""
    match = re.match(r"^(?:\d+\. )?" + re.escape(name) + r"\((.*)\)(?: -> .*)?$", line.strip())
    if not match:
        return None
    params, keyword_only = [], False
    # a default's text (a repr) may hold commas of its own: a part that does
    # not begin as a parameter does continues the one before it
    parts = []
    for part in _split_top(match.group(1)):
        if parts and not re.match(r"^(\*{1,2}|/|\*{0,2}[A-Za-z_]\w*\s*(:|$))", part):
            parts[-1] += ", " + part
        else:
            parts.append(part)
    for part in parts:
        if part in ("*", "/"):
            keyword_only = keyword_only or part == "*"
            continue
        if part.startswith("**"):
            continue
        if part.startswith("*"):
            params.append(Param(part[1:].split(":")[0], "object", True, variadic=True))
            keyword_only = True
            continue
        head, _, default = part.partition("=")
        pname, _, type_text = head.partition(":")
        params.append(Param(pname.strip(), type_text.strip() or "object", bool(default), keyword_only))
    return params


def _logical_lines(doc):
    """The lines of `doc`, a line whose brackets are still open joined with
    the next: the repr of an array default spans several lines."""
    lines, pending, depth = [], "", 0
    for line in doc.splitlines():
        pending = pending + " " + line.strip() if pending else line
        depth += sum(line.count(c) for c in "([{") - sum(line.count(c) for c in ")]}")
        if depth <= 0:
            lines.append(pending)
            pending, depth = "", 0
    if pending:
        lines.append(pending)
    return lines


def signatures(function, name):
    """Every overload's parameter list, from the docstring (pybind11) or from
    inspect (Python functions)."""
    import inspect
    doc = getattr(function, "__doc__", None) or ""
    found = [p for p in (_parse_signature(line, name) for line in _logical_lines(doc)[:200]) if p is not None]
    if "Overloaded function." in doc:
        found = found[1:]    # the first line is the generic (*args, **kwargs)
    if found or not inspect.isfunction(function):
        return found
    params = []
    for p in inspect.signature(function).parameters.values():
        if p.kind in (p.VAR_KEYWORD,):
            continue
        params.append(Param(p.name, "", p.default is not p.empty, p.kind == p.KEYWORD_ONLY,
                            p.kind == p.VAR_POSITIONAL))
    return [params]


def _parse_type(text):
    """(head, [argument texts]) of a type text like List[numpy.float64[4, 4]]."""
    text = text.strip()
    if "[" not in text or not text.endswith("]"):
        return text, []
    head = text[:text.index("[")]
    return head, _split_top(text[len(head) + 1:-1])


class Builder:
    """Makes zero-argument functions that build valid values from type texts."""

    def __init__(self, classes, instances, valid_arguments):
        self.classes = classes    # qualified name -> class
        # makers of instances the constructors cannot build, by qualified
        # class name; of argument values the type text does not pin down, by
        # callable and argument name ("*": any callable)
        self.instances, self.valid_arguments = instances, valid_arguments

    def value(self, type_text, name="", callable_name="", depth=0):
        head, args = _parse_type(type_text)
        # by name: for one callable (all its overloads), or for any argument
        # whose type does not say enough (untyped, an array of any shape, a list)
        override = self.valid_arguments.get(callable_name.split(" #")[0], {}).get(name)
        if override is None and (head in ("", "list") or (head == "numpy.ndarray" and "[" not in "".join(args))):
            override = self.valid_arguments["*"].get(name)
        if override:
            return override
        if head in ("", "object", "handle", "Any"):
            return lambda: 1
        if head == "int":
            return lambda: 1
        if head == "float":
            return lambda: 1.0
        if head == "bool":
            return lambda: False
        if head in ("str", "os.PathLike", "Union[str, os.PathLike]"):
            return (lambda: "out.xml") if is_path_name(name) else (lambda: "x")
        if head == "bytes":
            return lambda: b"x"
        if head in ("List", "list", "Sequence", "Iterable", "Tuple", "tuple", "Set", "set"):
            if head.lower() in ("tuple",) and args:
                parts = [self.value(a, name, callable_name, depth + 1) for a in args]
                return None if None in parts else (lambda: tuple(p() for p in parts))
            if not args:
                return lambda: []
            item_head, item_args = _parse_type(args[0])
            if item_args and item_args[0].isdigit() and item_head in ("bool", "int", "float"):
                item = self.value(item_head, name, callable_name, depth + 1)
                count = int(item_args[0])
                return lambda: [item() for _ in range(count)]
            item = self.value(args[0], "", callable_name, depth + 1)
            return None if item is None else (lambda: [item(), item()])
        if head in ("Optional", "Union"):
            return self.value(args[0], name, callable_name, depth)
        if head in ("Dict", "dict"):
            key, value = (self.value(a, "", callable_name, depth + 1) for a in (args or ["str", "int"]))
            return None if key is None or value is None else (lambda: {key(): value()})
        if head == "Callable":
            return lambda: (lambda *a, **k: None)
        if head == "numpy.ndarray":
            return self.array(args)
        cls = self.classes.get(head)
        return None if cls is None else self.instance(cls, depth)

    def array(self, args):
        import numpy as np
        if not args:
            return lambda: np.ones((4, 3))
        dtype, shape = _parse_type(args[0])
        dtype = dtype.replace("numpy.", "")
        if not shape:
            return lambda: np.ones(3, dtype)
        sizes = [int(s) if s.isdigit() else 4 for s in shape]
        if len(sizes) == 2 and sizes[0] == sizes[1]:
            return lambda: np.eye(sizes[0], dtype=dtype)
        return lambda: np.ones(sizes, dtype)

    def instance(self, cls, depth=0):
        name = qualified(cls)
        if name in self.instances:
            return self.instances[name]
        members = getattr(cls, "__members__", None)
        if isinstance(members, dict) and members:
            first = next(iter(members.values()))
            return lambda: first
        if depth > 3:
            return None
        init = cls.__dict__.get("__init__")
        if init is not None and "No constructor defined" not in (init.__doc__ or ""):
            for params in signatures(init, "__init__"):
                call = self.call(cls, params[1:], qualified(cls) + ".__init__", depth + 1)
                if call is not None:
                    return call
        for sub in cls.__subclasses__():
            made = self.instance(sub, depth + 1)
            if made is not None:
                return made
        return None

    def call(self, function, params, callable_name, depth=0):
        """A maker of `function` called with valid values for its required parameters."""
        makers = []
        for p in params:
            if p.has_default or p.variadic:
                continue
            maker = self.value(p.type, p.name, callable_name, depth)
            if maker is None:
                return None
            makers.append((p, maker))

        def made():
            args, kwargs = [], {}
            for p, maker in makers:
                (kwargs.__setitem__(p.name, maker()) if p.keyword_only else args.append(maker()))
            return function(*args, **kwargs)
        return made


def qualified(cls):
    return f"{cls.__module__}.{cls.__qualname__}"




class Target:
    """One public callable: kind "call" (function or constructor), "method"
    (the first parameter is self), "getter" or "setter"."""

    def __init__(self, name, kind, function, params, owner=None, attribute=None):
        self.name, self.kind, self.function, self.params = name, kind, function, params
        self.owner, self.attribute = owner, attribute


SPECIAL_METHODS = {"__call__", "__getitem__", "__setitem__", "__delitem__", "__len__", "__iter__", "__contains__",
                   "__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__", "__hash__", "__repr__", "__str__",
                   "__int__", "__index__", "__float__", "__bool__", "__enter__", "__exit__", "__getstate__",
                   "__setstate__", "__copy__", "__deepcopy__"}


def public_surface():
    import types
    import kestrava
    import kestrava.io    # noqa: F401
    from kestrava import vision    # noqa: F401

    modules, classes, seen = [], [], set()

    def visit_module(module):
        if module in seen or not module.__name__.startswith("kestrava"):
            return
        if any(part.startswith("_") for part in module.__name__.split(".")):
            return
        seen.add(module)
        modules.append(module)
        for name, value in sorted(vars(module).items()):
            if isinstance(value, types.ModuleType):
                visit_module(value)
            elif isinstance(value, type) and not name.startswith("_"):
                visit_class(value)

    def visit_class(cls):
        if cls in seen or not cls.__module__.startswith("kestrava"):
            return
        seen.add(cls)
        classes.append(cls)
        for name, value in sorted(vars(cls).items()):
            if isinstance(value, type) and not name.startswith("_"):
                visit_class(value)

    visit_module(kestrava)
    by_name = {qualified(cls): cls for cls in classes}
    for cls in classes:    # pybind11 names a nested class both ways
        by_name.setdefault(f"{cls.__module__}.{cls.__name__}", cls)

    targets = []
    for module in modules:
        for name, value in sorted(vars(module).items()):
            if name.startswith("_") or isinstance(value, (type, types.ModuleType)) or not callable(value):
                continue
            if not str(getattr(value, "__module__", "") or "").startswith("kestrava"):
                continue    # imported helpers
            full_name = f"{module.__name__}.{name}"
            targets += _overloads(full_name, "call", value, _overload_params(value, name))
    for cls in classes:
        full_name = qualified(cls)
        for name, value in sorted(vars(cls).items()):
            if isinstance(value, property) and type(value) is not property:
                # a class-level property of the binding layer (an enumeration's
                # __doc__, __members__): read as Python reads it, from the class
                targets.append(Target(f"{full_name}.{name}", "call", lambda c=cls, n=name: getattr(c, n), []))
                continue
            if isinstance(value, property):
                targets.append(Target(f"{full_name}.{name}", "getter", value.fget, [], cls, name))
                if value.fset is not None:
                    targets.append(Target(f"{full_name}.{name}=", "setter", value.fset, [], cls, name))
                continue
            if isinstance(value, staticmethod):
                targets += _overloads(f"{full_name}.{name}", "call", value.__func__, _overload_params(value.__func__, name))
                continue
            if name == "__init__":
                if (value.__doc__ or "").startswith("__init__("):    # a constructor of ours
                    targets += _overloads(full_name, "call", cls, [p[1:] for p in _overload_params(value, name)])
                continue
            if (name.startswith("_") and name not in SPECIAL_METHODS) or not callable(value) or isinstance(value, type):
                continue
            if not (value.__doc__ or "").startswith(name + "("):    # not ours (object's own slots)
                continue
            targets += _overloads(f"{full_name}.{name}", "method", value, _overload_params(value, name), cls, name)
    return targets, by_name


def _overload_params(function, name):
    """The parameters of every overload (one list for a function that takes
    anything)."""
    return signatures(function, name) or [[Param("args", "object", True, variadic=True)]]


def _overloads(name, kind, function, overloads, owner=None, attribute=None):
    """A target per overload: the valid arguments of each lead the dispatcher
    to it, and the hostile values then meet that overload's own code."""
    if len(overloads) == 1:
        return [Target(name, kind, function, overloads[0], owner, attribute)]
    return [Target(f"{name} #{k + 1}", kind, function, params, owner, attribute) for k, params in enumerate(overloads)]
