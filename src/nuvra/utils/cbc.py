"""Solving a PuLP problem with the CBC solver bundled with PuLP, quietly and
with its working files kept private."""

import tempfile
import warnings

import pulp

__all__ = ["solve_with_cbc"]


def solve_with_cbc(problem: pulp.LpProblem, time_limit: float) -> int:
    """Solve ``problem`` with PuLP's bundled CBC, printing nothing.

    The solver's model and solution files go to a private directory that is
    removed with everything in it, whatever the outcome.

    Args:
        problem: The problem to solve; it receives the solution.
        time_limit: The solver's time limit in seconds.

    Returns:
        PuLP's status code of the solve.

    >>> problem = pulp.LpProblem("one", pulp.LpMaximize)
    >>> x = pulp.LpVariable("x", 0, 1, cat="Binary")
    >>> problem += x
    >>> solve_with_cbc(problem, 5.0) == pulp.LpStatusOptimal, x.value()
    (True, 1.0)
    """
    with warnings.catch_warnings():
        # The CBC bundled with the pinned PuLP release is the one that works
        # offline; its announced removal is no concern of the user's.
        warnings.filterwarnings("ignore", message="PULP_CBC_CMD is deprecated", category=DeprecationWarning)
        solver = pulp.getSolver("PULP_CBC_CMD", msg=False, timeLimit=time_limit, logPath=None)
    with tempfile.TemporaryDirectory(prefix="nuvra-knapsack-") as tmp_dir:
        solver.tmpDir = tmp_dir
        return problem.solve(solver)
