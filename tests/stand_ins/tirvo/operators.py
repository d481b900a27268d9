"""Operators made from an implementation class and its schemas.

`make_operator` records each call and keeps the schemas it was given, the
objects themselves. An operator called with hyperparameters gives a new
operator holding them; `fit` builds the implementation with them."""
calls = []


class Operator:
    def __init__(self, impl, schemas, hyperparams=None, impl_instance=None):
        self._impl = impl
        self._schemas = schemas
        self._hyperparams = dict(hyperparams or {})
        self._impl_instance = impl_instance

    def name(self):
        name = self._impl.__name__
        return name[1:-4] if name.startswith("_") and name.endswith("Impl") else name

    def __call__(self, **hyperparams):
        return Operator(self._impl, self._schemas, {**self._hyperparams, **hyperparams})

    def hyperparam_schema(self):
        return self._schemas["properties"]["hyperparams"]

    def hyperparam_defaults(self):
        props = self.hyperparam_schema()["allOf"][0]["properties"]
        return {k: v["default"] for k, v in props.items() if "default" in v}

    def impl(self):
        if self._impl_instance is None:
            self._impl_instance = self._impl(**self._hyperparams)
        return self._impl_instance

    def fit(self, X, y=None, **fit_params):
        impl = self._impl(**self._hyperparams)
        impl.fit(X, y, **fit_params)
        return Operator(self._impl, self._schemas, self._hyperparams, impl)

    def transform(self, X):
        return self.impl().transform(X)


def make_operator(impl, schemas):
    calls.append((impl, schemas))
    return Operator(impl, schemas)
