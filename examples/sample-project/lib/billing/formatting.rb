module Formatting
  def money(amount)
    format("%.2f EUR", amount)
  end
end
