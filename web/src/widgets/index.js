// The dashboard's widget kinds; each takes { config, editing, height }.
import { ValueWidget } from './value.jsx';
import { GaugeWidget } from './gauge.jsx';
import { ChartWidget } from './chart.jsx';
import { SwitchWidget } from './switch.jsx';
import { ButtonWidget } from './button.jsx';

export const widgetComponents = {
  value: ValueWidget,
  gauge: GaugeWidget,
  chart: ChartWidget,
  switch: SwitchWidget,
  button: ButtonWidget,
};
