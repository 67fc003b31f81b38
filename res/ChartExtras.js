// Quillet's additions to the chart library, appended to it in the served Chart.js.
//
// The value axis: always from 0, always ten steps. With m the order of magnitude of the value range
// (the largest value alone when all values are equal), the top is the largest value rounded up to a
// multiple of 10^m, and steps 1 to 10 are labelled with as many decimals as the step value has.
//
// One chart per canvas: the page draws every tab as a new chart on the same canvas. The library's
// charts keep listening to mouse moves for their tooltips, so an earlier chart left alive would
// redraw itself over the current one; it is destroyed first.
(function (Chart) {
    var helpers = Chart.helpers;

    function decimalPlaces(value) {
        var text = Number(value.toPrecision(12)).toString();
        var exponent = 0;
        var e = text.indexOf("e");
        if (e >= 0) {
            exponent = parseInt(text.substring(e + 1), 10);
            text = text.substring(0, e);
        }
        var dot = text.indexOf(".");
        var places = (dot < 0 ? 0 : text.length - dot - 1) - exponent;
        return places > 0 ? places : 0;
    }

    helpers.calculateScaleRange = function (valuesArray) {
        var values = [];
        helpers.each(valuesArray, function (v) {
            if (v != null) {
                values.push(v);
            }
        });
        var maxValue = helpers.max(values);
        var minValue = helpers.min(values);
        var range = maxValue === minValue ? maxValue : maxValue - minValue;
        var magnitude = Math.floor(Math.log(range) / Math.LN10);
        var unit = Math.pow(10, magnitude);
        var top = Number((Math.ceil(maxValue / unit) * unit).toPrecision(12));
        // No value above 0 (all counts 0, or none): the rule has no order of magnitude, so the
        // axis is that of a largest value of 1 instead of an empty or broken one.
        if (!(top > 0) || !isFinite(top)) {
            top = 1;
        }
        return {
            steps: 10,
            stepValue: top / 10,
            min: 0,
            max: top
        };
    };

    Chart.Scale.prototype.buildYLabels = function () {
        var places = decimalPlaces(this.stepValue);
        // The base line keeps its place in the list (grid lines follow the list) but has no label.
        this.yLabels = [""];
        for (var i = 1; i <= this.steps; i++) {
            this.yLabels.push(helpers.template(this.templateString, {
                value: (this.min + i * this.stepValue).toFixed(places)
            }));
        }
        this.yLabelWidth = (this.display && this.showLabels) ?
            helpers.longestText(this.ctx, this.font, this.yLabels) + 10 : 0;
    };

    helpers.each(["Bar", "Line", "Radar", "PolarArea", "Pie", "Doughnut"], function (type) {
        var draw = Chart.prototype[type];
        if (typeof draw !== "function") {
            return;
        }
        Chart.prototype[type] = function (data, options) {
            var canvas = this.canvas;
            if (canvas.quilletChart) {
                // Destroying gives the canvas back its unscaled size, which this chart's set-up had
                // already read: scale it for the screen's pixel ratio again.
                canvas.quilletChart.destroy();
                helpers.retinaScale(this);
            }
            canvas.quilletChart = draw.call(this, data, options);
            return canvas.quilletChart;
        };
    });
}(Chart));
