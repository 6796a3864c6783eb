"""Answers that come after the driver stopped waiting never give a wrong value, and say so as a warning."""

import warnings

import pytest

import cnet


# The fault, and whether the answers come after their own request has ended (then a read that
# succeeds warns), or only with the next request's answer (which the owed answers' books take).
@pytest.mark.parametrize("rule,warns", [("late:every=2", False), ("delay:every=3,ms=150", True)])
def test_late_answers_give_no_wrong_value(rule, warns):
    with cnet.Simulator(pace=False, faults=[rule]) as sim:
        with cnet.connect(sim, timeout=0.05, retries=2, recovery=0) as plc:
            good = 0
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                for i in range(30):
                    sim.write("D0", [i, 1000 + i])  # a new value for every read
                    try:
                        assert plc.read("D0", 2) == [i, 1000 + i]
                        good += 1
                    except (cnet.NoAnswer, cnet.BadAnswer):
                        pass
            assert good > 0
            late = [w for w in caught if issubclass(w.category, cnet.LateAnswerWarning)]
            if not warns:
                return
            assert late, "no late-answer warning"
            assert "answers late" in str(late[0].message) and "raise timeout (in ms) to" in str(late[0].message)
            assert late[0].filename == __file__


def test_late_answers_in_the_trace_and_the_diagnosis():
    with cnet.Simulator(pace=False, faults=["delay:every=1,ms=150"]) as sim:
        with cnet.connect(sim, timeout=0.04, retries=3, recovery=0) as plc:
            with pytest.raises(cnet.NoAnswer):
                plc.read("D0")  # every attempt gives up before its answer comes
            with pytest.raises(cnet.NoAnswer) as caught:
                plc.read("D0")  # and now the answers of the first come late
            assert "answers late" in str(caught.value)
            assert plc.last_trace.late_answers
            assert all(late["latency_ms"] > late["wait_ms"] for late in plc.last_trace.late_answers)
            sim.clear_faults()
            sim.write("D0", 5)
            with warnings.catch_warnings(record=True):  # the owed answers come during this read
                warnings.simplefilter("always")
                assert plc.read("D0") == 5  # and, with the old value, are not taken for its answer
