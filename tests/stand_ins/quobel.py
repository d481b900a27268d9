"""Stand-in for the batched tree-ensemble library: small boosted ensembles of
scikit-learn regression trees (whose converter gives one [N, 1] output), with
the fitted attributes the converters read and predictions by their formulas:

    classifier, K > 2:  margin[c] = base[c] + lr * sum(s_i for i % K == c), softmax
    classifier, K <= 2: m = base + lr * sum(s_i), P(second class) = sigmoid(m)
    regressor:          base + lr * sum(s_i)

`base_ensemble` (when given) is fitted whole, stored in `base_ensemble_fitted_`
and used for every prediction instead of the ensembles."""

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, clone
from sklearn.tree import DecisionTreeRegressor


def _sigmoid(m):
    return 1.0 / (1.0 + np.exp(-m))


def _softmax(m):
    e = np.exp(m - m.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


class _Boosted(BaseEstimator):
    def __init__(self, n_rounds=5, learning_rate=0.3, max_depth=3, base_ensemble=None):
        self.n_rounds = n_rounds
        self.learning_rate = learning_rate
        self.max_depth = max_depth
        self.base_ensemble = base_ensemble

    def _tree(self, X, target, seed):
        return DecisionTreeRegressor(max_depth=self.max_depth, random_state=seed).fit(X, target)

    def _fit_base(self, X, y):
        if self.base_ensemble is None:
            return False
        self.base_ensemble_fitted_ = clone(self.base_ensemble).fit(X, y)
        return True

    def _sum(self, X, K):
        margin = np.zeros((X.shape[0], K))
        for i, e in enumerate(self.ensembles_):
            margin[:, i % K] += self.learning_rate * e.predict(X)
        return margin


class BatchedTreeEnsembleClassifier(ClassifierMixin, _Boosted):
    def fit(self, X, y):
        X = np.asarray(X, dtype=np.float64)
        self.classes_, pos = np.unique(np.asarray(y), return_inverse=True)
        self.n_classes_ = K = len(self.classes_)
        self.ensembles_ = []
        if self._fit_base(X, y):
            return self
        prior = np.bincount(pos, minlength=K) / len(pos)
        if K > 2:
            self.base_score_ = np.log(np.clip(prior, 1e-6, None))
            onehot = np.eye(K)[pos]
            margin = np.tile(self.base_score_, (len(X), 1))
            for r in range(self.n_rounds):
                p = _softmax(margin)
                for k in range(K):
                    tree = self._tree(X, onehot[:, k] - p[:, k], r * K + k)
                    self.ensembles_.append(tree)
                    margin[:, k] += self.learning_rate * tree.predict(X)
        else:
            p1 = np.clip(prior[-1], 1e-6, 1 - 1e-6)
            self.base_score_ = float(np.log(p1 / (1 - p1)))
            margin = np.full(len(X), self.base_score_)
            target = (pos == K - 1).astype(np.float64)
            for r in range(self.n_rounds):
                tree = self._tree(X, target - _sigmoid(margin), r)
                self.ensembles_.append(tree)
                margin += self.learning_rate * tree.predict(X)
        return self

    def decision_function(self, X):
        X = np.asarray(X, dtype=np.float64)
        K = self.n_classes_
        if K > 2:
            return np.asarray(self.base_score_).reshape(1, -1) + self._sum(X, K)
        return self.base_score_ + self._sum(X, 1)[:, 0]

    def predict_proba(self, X):
        if getattr(self, "base_ensemble_fitted_", False):
            return self.base_ensemble_fitted_.predict_proba(X)
        m = self.decision_function(X)
        if self.n_classes_ > 2:
            return _softmax(m)
        p = _sigmoid(m)
        return np.column_stack([1 - p, p])

    def predict(self, X):
        if getattr(self, "base_ensemble_fitted_", False):
            return self.base_ensemble_fitted_.predict(X)
        m = self.decision_function(X)
        pos = m.argmax(axis=1) if self.n_classes_ > 2 else (m > 0).astype(int)
        return self.classes_[pos]


class BatchedTreeEnsembleRegressor(RegressorMixin, _Boosted):
    def fit(self, X, y):
        X = np.asarray(X, dtype=np.float64)
        y = np.asarray(y, dtype=np.float64)
        self.ensembles_ = []
        if self._fit_base(X, y):
            return self
        self.base_score_ = float(y.mean())
        pred = np.full(len(X), self.base_score_)
        for r in range(self.n_rounds):
            tree = self._tree(X, y - pred, r)
            self.ensembles_.append(tree)
            pred += self.learning_rate * tree.predict(X)
        return self

    def predict(self, X):
        if getattr(self, "base_ensemble_fitted_", False):
            return self.base_ensemble_fitted_.predict(X)
        return self.base_score_ + self._sum(np.asarray(X, dtype=np.float64), 1)[:, 0]
